#include "tarnbeck/agent_core/tools/tool_operations.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/tools/file_workspace.hpp"
#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

// Cases name only the arguments they set, as a model's call does.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarnbeck::agent_core::tools {
namespace {

namespace fs = std::filesystem;

using tarnbeck::testing::error_of;

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line" + std::to_string(i) + "\n";
  }
  return text;
}

// A workspace "proj" in a fresh temporary folder, run through the native
// backend like a local run.
class ToolOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = FileWorkspace::create(base_ / "proj");
    fs::create_directories(ws.root);
  }
  void put(const std::string& relative, const std::string& bytes) const {
    fs::path p = ws.root / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string get(const std::string& relative) const {
    std::ifstream in(ws.root / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FileWorkspace ws;
  base::CancellationToken token;  // a run nobody cancels
  tarnbeck::testing::TempDir dir_{"tb-tools"};
  fs::path base_ = dir_.path();
};

TEST(GlobCheck, AcceptsWhatTheMatchersReadAndRefusesTheRest) {
  for (std::string ok : {"*.txt", "src/*", "?", "[abc]x", "[!abc]", "[]a]", "[!]a]", "[a-]", "[-a]", "[a-c-e]",
                         "[[]", "\\*", "", "[é-ü]"}) {
    EXPECT_EQ(error_of([&] { check_glob_pattern(ok); }), "") << ok;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"[", "Invalid glob pattern: unclosed '[' at position 0"},
      {"a/[b", "Invalid glob pattern: unclosed '[' at position 2"},
      {"[]", "Invalid glob pattern: unclosed '[' at position 0"},
      {"[!]", "Invalid glob pattern: unclosed '[' at position 0"},
      {"é[", "Invalid glob pattern: unclosed '[' at position 1"},
      {"[z-a]", "Invalid glob pattern: range 'z-a' is out of order"},
  };
  for (const auto& [pattern, message] : refused) {
    EXPECT_EQ(error_of([&] { check_glob_pattern(pattern); }), message) << pattern;
  }
}

TEST_F(ToolOperations, ReadFileWalksLines) {
  struct Case {
    std::string name, text;
    ReadFileOptions options;
    std::string content;
    std::uint64_t start, end, total;
    std::optional<std::string> reason;
  };
  const std::string ten = numbered_lines(10);
  const Case cases[] = {
      {"empty", "", {}, "", 1, 0, 1, std::nullopt},
      {"crlf", "a\r\nb\r\n", {}, "a\nb", 1, 2, 2, std::nullopt},
      {"no final newline", "a\nb", {}, "a\nb", 1, 2, 2, std::nullopt},
      {"250 lines", numbered_lines(250), {}, numbered_lines(200).substr(0, numbered_lines(200).size() - 1), 1, 200,
       250, "max_lines"},
      {"3 to 5", ten, {.start_line = 3, .end_line = 5}, "line3\nline4\nline5", 3, 5, 10, "end_line"},
      {"end below start", ten, {.start_line = 3, .end_line = 1}, "line3", 3, 3, 10, "end_line"},
      {"end at last line", ten, {.start_line = 9, .end_line = 10}, "line9\nline10", 9, 10, 10, std::nullopt},
      {"start 0", "a\nb\n", {.start_line = 0}, "a\nb", 1, 2, 2, std::nullopt},
      {"start past end", "a\nb\n", {.start_line = 7}, "", 7, 6, 2, std::nullopt},
      {"max_lines 0", ten, {.max_lines = 0}, "", 1, 0, 10, "max_lines"},
      {"max_lines 2", ten, {.max_lines = 2}, "line1\nline2", 1, 2, 10, "max_lines"},
      {"max_lines above cap", numbered_lines(201), {.max_lines = 1000}, numbered_lines(200).substr(0, numbered_lines(200).size() - 1), 1, 200, 201, "max_lines"},
      // Every line counts one byte for its line feed, the last one too.
      {"max_bytes", "abcd\nefgh", {.max_bytes = 9}, "abcd", 1, 1, 2, "max_bytes"},
      // end_line is tested before the budget, the budget before the bytes.
      {"end before budget", "a\nb", {.end_line = 1, .max_lines = 1, .max_bytes = 3}, "a", 1, 1, 2, "end_line"},
      {"budget before bytes", "a\nb", {.max_lines = 1, .max_bytes = 3}, "a", 1, 1, 2, "max_lines"},
  };
  for (const Case& c : cases) {
    put("f.txt", c.text);
    ReadFileOptions options = c.options;
    options.path = "f.txt";
    ReadFileResult r = ws.read_file(options, token);
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.start_line, c.start) << c.name;
    EXPECT_EQ(r.end_line, c.end) << c.name;
    EXPECT_EQ(r.total_lines, c.total) << c.name;
    EXPECT_EQ(r.truncated, c.reason.has_value()) << c.name;
    EXPECT_EQ(r.truncated_reason, c.reason) << c.name;
    EXPECT_EQ(r.path, "f.txt") << c.name;
  }
}

TEST_F(ToolOperations, ReadFilePathsAndFailures) {
  ws.guest_workspace = "/workspace/w1";
  put("src/a.txt", "x\n");
  EXPECT_EQ(ws.read_file({.path = "/workspace/w1/src/a.txt"}, token).path, "src/a.txt");
  EXPECT_EQ(ws.read_file({.path = "./src//a.txt"}, token).path, "src/a.txt");

  put("big.txt", std::string(100 * 1024, 'x'));
  put("bin.txt", "a\xff\n");
  EXPECT_EQ(error_of([&] { ws.read_file({.path = "big.txt", .start_line = 1, .end_line = 1}, token); }),
            "File is too large to read");
  EXPECT_EQ(ws.read_file({.path = "big.txt", .max_bytes = 200 * 1024}, token).content.size(), 100u * 1024);
  EXPECT_EQ(error_of([&] { ws.read_file({.path = "bin.txt"}, token); }), "File is not valid UTF-8 text");
  EXPECT_EQ(error_of([&] { ws.read_file({.path = "missing.txt"}, token); }), "Path is not a file");
}

TEST_F(ToolOperations, ListFiles) {
  put("b.txt", "bb");
  put("a/x.txt", "x");
  put(".git/config", "");

  ListFilesResult r = ws.list_files({.path = ".", .recursive = true, .max_entries = 10}, token);
  std::vector<std::string> paths;
  for (const FileEntry& e : r.entries) {
    paths.push_back(e.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/x.txt", "b.txt"}));
  EXPECT_FALSE(r.truncated);
  EXPECT_TRUE(r.entries[0].is_dir);
  EXPECT_EQ(r.entries[2].name, "b.txt");
  EXPECT_EQ(r.entries[2].size, 2u);
  EXPECT_TRUE(r.entries[2].modified_at.has_value());

  r = ws.list_files({.path = ".", .recursive = true, .glob = "*.txt"}, token);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].path, "a/x.txt");
  r = ws.list_files({.path = ".", .glob = "[!a]*"}, token);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].path, "b.txt");

  r = ws.list_files({.path = ".", .recursive = true, .max_entries = 2}, token);
  EXPECT_EQ(r.entries.size(), 2u);
  EXPECT_TRUE(r.truncated);

  // The refused pattern is reported, not the missing folder: the sandbox was
  // never asked.
  EXPECT_EQ(error_of([&] { ws.list_files({.path = "nowhere", .glob = "["}, token); }),
            "Invalid glob pattern: unclosed '[' at position 0");
  EXPECT_EQ(error_of([&] { ws.list_files({.path = "nowhere"}, token); }), "Path is not a directory");
}

TEST_F(ToolOperations, ListFilesCapsEntries) {
  for (int i = 0; i < 2001; ++i) {
    std::ofstream(ws.root / ("f" + std::to_string(i)));
  }
  ListFilesResult r = ws.list_files({.path = "."}, token);
  EXPECT_EQ(r.entries.size(), 200u);
  EXPECT_TRUE(r.truncated);
  r = ws.list_files({.path = ".", .max_entries = 5000}, token);
  EXPECT_EQ(r.entries.size(), 2000u);
  EXPECT_TRUE(r.truncated);
}

TEST_F(ToolOperations, EditFile) {
  using Replacements = std::vector<PatchReplacement>;
  struct Case {
    std::string name, before;
    EditFileOptions options;
    std::string error;  // empty for success
    std::string after;
    EditFileResult result;
  };
  const std::string patch_b = "@@ -2 +2 @@\n-b\n+B\n";
  const Case cases[] = {
      {"replace all", "aaa", {.replacements = Replacements{{"a", "b", true}}}, "", "bbb",
       {"f.txt", "replacement", 1, 1, 1, 1}},
      {"replace first", "aaa", {.replacements = Replacements{{"a", "b", std::nullopt}}}, "", "baa",
       {"f.txt", "replacement", 1, 1, 1, 1}},
      {"in order", "one two", {.replacements = Replacements{{"one", "two", false}, {"two two", "x\ny\nz", false}}},
       "", "x\ny\nz", {"f.txt", "replacement", 2, 2, 4, 2}},
      {"multi-line counts", "p\nq\nr\n", {.replacements = Replacements{{"p\nq\n", "", false}}}, "", "r\n",
       {"f.txt", "replacement", 1, 1, 1, 2}},
      {"patch", "a\nb\nc\n", {.patch = patch_b}, "", "a\nB\nc\n", {"f.txt", "unified_diff", 0, 1, 1, 1}},
      {"empty list and patch", "a\nb\nc\n", {.replacements = Replacements{}, .patch = patch_b}, "", "a\nB\nc\n",
       {"f.txt", "replacement+unified_diff", 0, 1, 1, 1}},
      {"both", "a\nb\nc\n", {.replacements = Replacements{{"c", "C", false}}, .patch = patch_b}, "", "a\nB\nC\n",
       {"f.txt", "replacement+unified_diff", 1, 2, 2, 2}},
      {"nothing", "x", {}, "Either replacements or patch is required", "x", {}},
      {"empty list", "x", {.replacements = Replacements{}, .patch = " \n "},
       "Either replacements or patch is required", "x", {}},
      {"blank patch after a replacement", "x", {.replacements = Replacements{{"x", "y", false}}, .patch = "  "},
       "Unified diff patch contains no hunks", "x", {}},
      {"empty old", "x", {.replacements = Replacements{{"", "y", false}}}, "Replacement old text is required", "x", {}},
      {"not found", "x", {.replacements = Replacements{{"q", "y", true}}}, "Patch target not found", "x", {}},
      {"second not found", "x", {.replacements = Replacements{{"x", "y", false}, {"x", "z", false}}},
       "Patch target not found", "x", {}},
      {"patch mismatch", "a\nz\n", {.patch = patch_b}, "Unified diff removal does not match file", "a\nz\n", {}},
  };
  for (const Case& c : cases) {
    put("f.txt", c.before);
    EditFileOptions options = c.options;
    options.path = "f.txt";
    EditFileResult r;
    EXPECT_EQ(error_of([&] { r = ws.edit_file(options, token); }), c.error) << c.name;
    EXPECT_EQ(get("f.txt"), c.after) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(tool_result_value(r), tool_result_value(c.result)) << c.name;
    }
  }
  // The argument check comes before the file is read.
  EXPECT_EQ(error_of([&] { ws.edit_file({.path = "missing.txt"}, token); }),
            "Either replacements or patch is required");
}

TEST_F(ToolOperations, ApplyPatchFileByFile) {
  put("keep.txt", "a\nb\n");
  put("old.txt", "bye\n");
  ApplyPatchResult r = ws.apply_patch({"--- a/keep.txt\n+++ b/keep.txt\n@@ -2 +2 @@\n-b\n+B\n"
                                       "--- /dev/null\n+++ b/dir/new.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"
                                       "--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n"}, token);
  EXPECT_EQ(tool_result_value(r).dump(),
            R"({"file_count":3,"files":[)"
            R"({"action":"modify","hunks_applied":1,"lines_added":1,"lines_removed":1,"path":"keep.txt"},)"
            R"({"action":"create","hunks_applied":1,"lines_added":2,"lines_removed":0,"path":"dir/new.txt"},)"
            R"({"action":"delete","hunks_applied":1,"lines_added":0,"lines_removed":1,"path":"old.txt"}],)"
            R"("hunks_applied":3,"lines_added":3,"lines_removed":2})");
  EXPECT_EQ(get("keep.txt"), "a\nB\n");
  EXPECT_EQ(get("dir/new.txt"), "x\ny");
  EXPECT_FALSE(fs::exists(ws.root / "old.txt"));

  // A later failure leaves the earlier files changed.
  put("one.txt", "1\n");
  put("two.txt", "2\n");
  EXPECT_EQ(error_of([&] {
              ws.apply_patch({"--- a/one.txt\n+++ b/one.txt\n@@ -1 +1 @@\n-1\n+one\n"
                              "--- a/two.txt\n+++ b/two.txt\n@@ -1 +1 @@\n-9\n+two\n"}, token);
            }),
            "Unified diff removal does not match file");
  EXPECT_EQ(get("one.txt"), "one\n");
  EXPECT_EQ(get("two.txt"), "2\n");

  // A delete whose hunk does not match deletes nothing.
  EXPECT_EQ(error_of([&] { ws.apply_patch({"--- a/two.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-3\n"}, token); }),
            "Unified diff removal does not match file");
  EXPECT_TRUE(fs::exists(ws.root / "two.txt"));

  EXPECT_EQ(error_of([&] { ws.apply_patch({"\n  \n"}, token); }), "Unified diff patch contains no file changes");
  EXPECT_EQ(error_of([&] { ws.apply_patch({"--- a/gone.txt\n+++ b/gone.txt\n@@ -1 +1 @@\n-a\n+b\n"}, token); }),
            "Path is not a file");
}

TEST_F(ToolOperations, ApplyPatchPathsUnderTheRealGuestWorkspace) {
  ws.guest_workspace = "/workspace/w1";
  ApplyPatchResult r = ws.apply_patch({"--- /dev/null\n+++ /workspace/w1/src/x.txt\n@@ -0,0 +1 @@\n+hi\n"
                                       "--- /dev/null\n+++ /workspace/y.txt\n@@ -0,0 +1 @@\n+yo\n"}, token);
  EXPECT_EQ(r.files[0].path, "src/x.txt");
  EXPECT_EQ(r.files[1].path, "y.txt");
  EXPECT_EQ(get("src/x.txt"), "hi");
  EXPECT_EQ(get("y.txt"), "yo");
  EXPECT_FALSE(fs::exists(ws.root / "w1"));
}

TEST_F(ToolOperations, RunCommand) {
  put("data.txt", "payload\n");
  struct Case {
    std::string command;
    std::optional<std::int32_t> code;
    std::string stdout_text, stderr_text;
  };
  const Case cases[] = {
      {"echo hi # note", 0, "hi\n", ""},
      {"exit 3", 3, "", ""},
      {"echo out; echo err >&2; false", 1, "out\n", "err\n"},
      {"sleep 0 &", 0, "", ""},
      {"cat <<'EOF'\nline one\nEOF", 0, "line one\n", ""},
      {"  cat data.txt  ", 0, "payload\n", ""},
      // Output names home, state and workspace by their guest paths.
      {"echo $HOME; echo /state/a; pwd; ls /workspace", 0, "/home/sandbox\n/state/a\n/workspace\ndata.txt\n", ""},
      {"cat missing.txt", 1, "", "cat: missing.txt: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    CommandResult r = ws.run_command_with_output_files({.command = c.command}, token);
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.stdout_text, c.stdout_text) << c.command;
    EXPECT_EQ(r.stderr_text, c.stderr_text) << c.command;
    EXPECT_FALSE(r.timed_out || r.stdout_truncated || r.stderr_truncated) << c.command;
    ASSERT_TRUE(r.stdout_path && r.stderr_path) << c.command;
    EXPECT_TRUE(r.stdout_path->starts_with("/state/tool-output/") && r.stdout_path->ends_with("-stdout.txt"));
    EXPECT_EQ(r.stderr_path->substr(0, r.stderr_path->size() - 10), r.stdout_path->substr(0, r.stdout_path->size() - 10));
    // The files stay in the state folder.
    EXPECT_TRUE(fs::exists(ws.state_dir / r.stdout_path->substr(std::string("/state/").size()))) << c.command;
  }
}

TEST_F(ToolOperations, RunCommandEdges) {
  // A blank command fails before any folder exists.
  EXPECT_EQ(error_of([&] { ws.run_command_with_output_files({.command = " \n\t "}, token); }), "Command is required");
  EXPECT_FALSE(fs::exists(ws.state_dir));
  EXPECT_FALSE(fs::exists(ws.sandbox_home));

  // A CPU limit of 0 would kill bash before it starts.
  CommandResult r = ws.run_command_with_output_files({.command = "echo ok", .timeout_secs = 0}, token);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, "ok\n");

  // bash cannot parse the script: neither file exists, so its own report is the answer.
  r = ws.run_command_with_output_files({.command = "echo (("}, token);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.stderr_text.find("syntax error"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_TRUE(r.stdout_path && r.stderr_path);

  // Both files gone, but the marker was printed: a failing command must not
  // read as a success.
  r = ws.run_command_with_output_files({.command = "rm -rf /state/tool-output; false"}, token);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_TRUE(r.stdout_path && r.stderr_path);

  // Nothing written to stderr at all still reads as an empty stream.
  r = ws.run_command_with_output_files({.command = "rm -f /state/tool-output/*-stderr.txt; echo x"}, token);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.stdout_text, "x\n");
  EXPECT_EQ(r.stderr_text, "");

  r = ws.run_command_with_output_files({.command = "printf 0123456789abc; printf 'é' >&2", .max_output_bytes = 10},
                                       token);
  EXPECT_EQ(r.stdout_text, "0123456789");
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.stderr_text, "é");
  EXPECT_FALSE(r.stderr_truncated);
  r = ws.run_command_with_output_files({.command = "printf 'é' >&2", .max_output_bytes = 1}, token);
  EXPECT_EQ(r.stderr_text, "\xEF\xBF\xBD");
  EXPECT_TRUE(r.stderr_truncated);

  r = ws.run_command_with_output_files(
      {.command = "head -c 140000 /dev/zero | tr '\\0' x", .max_output_bytes = 1000000}, token);
  EXPECT_EQ(r.stdout_text.size(), 131072u);
  EXPECT_TRUE(r.stdout_truncated);
  r = ws.run_command_with_output_files({.command = "head -c 30000 /dev/zero | tr '\\0' x"}, token);
  EXPECT_EQ(r.stdout_text.size(), 24576u);
  EXPECT_TRUE(r.stdout_truncated);
}

TEST_F(ToolOperations, OutputPastTheFileSizeLimitKeepsTheExitCode) {
  // The writer past 16 MiB is killed by SIGXFSZ (128 + 25); the shell's report
  // of that lands in the stderr file, full or not, and the exit code must
  // still come back.
  const std::string big = "head -c 17000000 /dev/zero | tr '\\0' a";
  struct Case {
    std::string command;
    std::string cut;
  };
  const Case cases[] = {
      {big, "stdout"},
      {big + " >&2", "stderr"},
      {big + "; " + big + " >&2", "stdout and stderr"},
  };
  for (const Case& c : cases) {
    CommandResult r = ws.run_command_with_output_files({.command = c.command}, token);
    EXPECT_EQ(r.code, 153) << c.command;
    EXPECT_FALSE(r.timed_out) << c.command;
    EXPECT_TRUE(r.stderr_text.ends_with("Output cut at the file-size limit of 16 MiB: " + c.cut))
        << c.command << "\n" << r.stderr_text.substr(r.stderr_text.size() - std::min<std::size_t>(r.stderr_text.size(), 200));
    EXPECT_EQ(r.stdout_truncated, c.cut != "stderr") << c.command;
    EXPECT_EQ(r.stderr_truncated, c.cut != "stdout") << c.command;
  }
}

TEST(ToolOperationsFolderNames, CommandsAndFilesWorkWhateverTheWorkspaceIsCalled) {
  // The command wrapper names its output files under "/state", which lies
  // beside the workspace and carries the workspace's name.
  tarnbeck::testing::TempDir dir("tb-tools");
  for (const std::string name : {"my proj", "it's", "a$b c", "\xC3\xBCn\xC3\xAF"}) {
    SCOPED_TRACE(name);
    FileWorkspace ws = FileWorkspace::create(dir.path() / name);
    ws.ensure_root();
    base::CancellationToken token;  // a run nobody cancels
    CommandResult r = ws.run_command_with_output_files(
        {.command = "echo hi > /workspace/x.txt && ls /workspace && pwd && echo oops >&2; false"}, token);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.stdout_text, "x.txt\n/workspace\n");
    EXPECT_EQ(r.stderr_text, "oops\n");
    EXPECT_EQ(tarnbeck::testing::read_bytes(ws.root / "x.txt"), "hi\n");
    EXPECT_EQ(error_of([&] { EXPECT_EQ(ws.read_file({.path = "x.txt"}, token).content, "hi"); }), "");
    for (const fs::path& folder : {ws.root, ws.sandbox_home, ws.state_dir}) {
      std::error_code ec;
      fs::remove(sandbox::instance_link_for(folder), ec);
    }
  }
}

TEST_F(ToolOperations, ExitCodeSurvivesAnyOutputCap) {
  // The sandbox's capture is held to the caller's cap; a cap shorter than the
  // exit-code marker line must not turn a failure into a success.
  struct Case {
    std::string command;
    std::int32_t code;
  };
  const Case cases[] = {{"false", 1}, {"echo out; (exit 7)", 7}, {"true", 0}, {"printf x >&2; (exit 255)", 255}};
  for (std::uint64_t cap : {1, 10, 23, 24, 35, 24576}) {
    for (const Case& c : cases) {
      CommandResult r = ws.run_command_with_output_files({.command = c.command, .max_output_bytes = cap}, token);
      EXPECT_EQ(r.code, c.code) << c.command << " with cap " << cap;
    }
  }
  // bash's own report of a script it cannot parse still keeps to the cap.
  CommandResult r = ws.run_command_with_output_files({.command = "echo ((", .max_output_bytes = 5}, token);
  EXPECT_EQ(r.code, 2);
  EXPECT_LE(r.stderr_text.size(), 5u) << r.stderr_text;
  EXPECT_FALSE(r.stderr_text.empty());
}

}  // namespace
}  // namespace tarnbeck::agent_core::tools
