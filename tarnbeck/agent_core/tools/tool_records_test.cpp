#include "tarnbeck/agent_core/tools/tool_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::agent_core::tools {
namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader's message for `arguments` read as Options, or "" when it reads.
template <class Options>
std::string read_error(const std::string& arguments) {
  try {
    read_tool_options<Options>(nlohmann::json::parse(arguments));
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(ToolOptions, ReadFileOptionsFromObjectOrArray) {
  ReadFileOptions o = read_tool_options<ReadFileOptions>(nlohmann::json::parse(
      R"({"extra":{"x":[1]},"path":"src/a.rs","start_line":null,"end_line":7,
          "max_bytes":18446744073709551615})"));
  EXPECT_EQ(o.path, "src/a.rs");
  EXPECT_EQ(o.start_line, std::nullopt);
  EXPECT_EQ(o.end_line, 7u);
  EXPECT_EQ(o.max_lines, std::nullopt);
  EXPECT_EQ(o.max_bytes, UINT64_MAX);

  o = read_tool_options<ReadFileOptions>(nlohmann::json::parse(R"(["a",null,2,null,null])"));
  EXPECT_EQ(o.path, "a");
  EXPECT_EQ(o.start_line, std::nullopt);
  EXPECT_EQ(o.end_line, 2u);
}

TEST(ToolOptions, RefusesArgumentsThatDoNotFit) {
  struct Case {
    std::function<std::string(const std::string&)> read;
    std::string arguments;
    std::string error;
  };
  const auto read_file = read_error<ReadFileOptions>;
  const std::vector<Case> cases = {
      {read_file, R"({"path":"a","start_line":-1})", "invalid value: integer `-1`, expected u64"},
      {read_file, R"({"path":"a","max_lines":2.0})",
       "invalid type: floating point `2.0`, expected u64"},
      {read_file, R"({"path":5})", "invalid type: integer `5`, expected a string"},
      {read_file, R"({"path":null})", "invalid type: null, expected a string"},
      {read_file, R"("a")", "invalid type: string \"a\", expected struct ReadFileOptions"},
      {read_file, R"(["a"])", "invalid length 1, expected struct ReadFileOptions with 5 elements"},
      {read_file, R"(["a",null,null,null,null,null])",
       "invalid length 6, expected fewer elements in array"},
      {read_file, R"({})", "missing field `path`"},
      {read_error<ApplyPatchOptions>, R"({})", "missing field `patch`"},
      {read_error<WriteFileOptions>, R"({"path":"a"})", "missing field `content`"},
      {read_error<WriteFileOptions>, R"({"path":"a","content":"x","mode":"truncate"})", ""},
      {read_error<ListFilesOptions>, R"({"path":"a","recursive":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {read_error<CommandOptions>, R"({"command":"ls","timeout_secs":true})",
       "invalid type: boolean `true`, expected u64"},
      {read_error<EditFileOptions>, R"({"path":"a","replacements":[{"old":"x"}]})",
       "missing field `new`"},
      {read_error<EditFileOptions>, R"({"path":"a","replacements":{"old":"x","new":"y"}})",
       "invalid type: map, expected a sequence"},
      {read_error<EditFileOptions>, R"({"path":"a","replacements":[1]})",
       "invalid type: integer `1`, expected struct PatchReplacement"},
      {read_error<EditFileOptions>, R"({"path":"a","replacements":[["x","y",true,1]]})",
       "invalid length 4, expected fewer elements in array"},
      // The record names and field counts the model is told about.
      {read_error<WriteFileOptions>, "[]",
       "invalid length 0, expected struct WriteFileOptions with 3 elements"},
      {read_error<ListFilesOptions>, "[]",
       "invalid length 0, expected struct ListFilesOptions with 4 elements"},
      {read_error<PatchReplacement>, "[]",
       "invalid length 0, expected struct PatchReplacement with 3 elements"},
      {read_error<EditFileOptions>, "[]",
       "invalid length 0, expected struct EditFileOptions with 3 elements"},
      {read_error<ApplyPatchOptions>, "[]",
       "invalid length 0, expected struct ApplyPatchOptions with 1 element"},
      {read_error<CommandOptions>, "7", "invalid type: integer `7`, expected struct CommandOptions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(c.read(c.arguments), c.error);
  }
}

TEST(ToolOptions, EmptyReplacementListIsKeptApartFromNone) {
  auto read = [](const char* text) {
    return read_tool_options<EditFileOptions>(nlohmann::json::parse(text));
  };
  EditFileOptions empty = read(R"({"path":"a","replacements":[],"patch":"@@"})");
  ASSERT_TRUE(empty.replacements.has_value());
  EXPECT_TRUE(empty.replacements->empty());
  EXPECT_FALSE(read(R"({"path":"a"})").replacements.has_value());
  EXPECT_FALSE(read(R"({"path":"a","replacements":null})").replacements.has_value());

  EditFileOptions one = read(R"({"path":"a","replacements":[["x","y",null]]})");
  ASSERT_EQ(one.replacements->size(), 1u);
  EXPECT_EQ((*one.replacements)[0].old, "x");
  EXPECT_EQ((*one.replacements)[0].new_text, "y");
  EXPECT_EQ((*one.replacements)[0].replace_all, std::nullopt);
}

TEST(ToolResults, WriteEveryKeyWithNullForAbsent) {
  // The model and the page see listed entries in one shape.
  static_assert(std::is_same_v<FileEntry, protocol::WorkspaceFileEntry>);
  ListFilesResult list;
  list.entries.push_back({"src/a.rs", "a.rs", false, 12, std::nullopt});
  list.entries.push_back({".", "w1", true, 0, "2024-01-01T00:00:00+00:00"});
  EXPECT_EQ(dump(tool_result_value(list)),
            R"({"entries":[{"is_dir":false,"modified_at":null,"name":"a.rs","path":"src/a.rs","size":12},)"
            R"({"is_dir":true,"modified_at":"2024-01-01T00:00:00+00:00","name":"w1","path":".","size":0}],)"
            R"("truncated":false})");

  ReadFileResult read{"a.txt", "", 1, 0, 1, false, std::nullopt};
  EXPECT_EQ(dump(tool_result_value(read)),
            R"({"content":"","end_line":0,"path":"a.txt","start_line":1,"total_lines":1,)"
            R"("truncated":false,"truncated_reason":null})");

  EditFileResult edit{"a.txt", "replacement+unified_diff", 0, 2, 3, 1};
  EXPECT_EQ(dump(tool_result_value(edit)),
            R"({"hunks_applied":2,"lines_added":3,"lines_removed":1,"path":"a.txt",)"
            R"("replacement_count":0,"strategy":"replacement+unified_diff"})");

  ApplyPatchResult patch;
  patch.files.push_back({"new.txt", "create", 1, 2, 0});
  patch.file_count = 1;
  patch.hunks_applied = 1;
  patch.lines_added = 2;
  EXPECT_EQ(dump(tool_result_value(patch)),
            R"({"file_count":1,"files":[{"action":"create","hunks_applied":1,"lines_added":2,)"
            R"("lines_removed":0,"path":"new.txt"}],"hunks_applied":1,"lines_added":2,"lines_removed":0})");

  CommandResult command;
  command.stdout_text = "hi\n";
  command.timed_out = true;
  command.stdout_path = "/state/tool-output/1-2-stdout.txt";
  command.stderr_path = "/state/tool-output/1-2-stderr.txt";
  EXPECT_EQ(dump(tool_result_value(command)),
            R"({"code":null,"stderr":"","stderr_path":"/state/tool-output/1-2-stderr.txt",)"
            R"("stderr_truncated":false,"stdout":"hi\n","stdout_path":"/state/tool-output/1-2-stdout.txt",)"
            R"("stdout_truncated":false,"timed_out":true})");
  command.code = -2;
  EXPECT_EQ(tool_result_value(command)["code"], -2);
}

}  // namespace
}  // namespace tarnbeck::agent_core::tools
