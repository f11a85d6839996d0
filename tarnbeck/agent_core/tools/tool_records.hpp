#pragma once

// The records the six local tools exchange with the model: argument records
// read from a tool call's JSON arguments, and result records written back as
// the JSON the tool answers with. The model reads the reader's error messages
// ("missing field `path`", "invalid type: ..."), so they are part of the
// interface.
//
//   auto options = read_tool_options<ReadFileOptions>(call.arguments);  // throws
//   nlohmann::json answer = tool_result_value(result);                  // never throws

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/protocol/workspace.hpp"

namespace tarnbeck::agent_core::tools {

// Argument records. Optional fields are absent when their key is missing or
// null; defaults and caps belong to the operations, not to the records.

struct ReadFileOptions {
  std::string path;
  std::optional<std::uint64_t> start_line;
  std::optional<std::uint64_t> end_line;
  std::optional<std::uint64_t> max_lines;
  std::optional<std::uint64_t> max_bytes;
};

struct WriteFileOptions {
  std::string path;
  std::string content;
  // "overwrite", "append" or "create"; anything else fails when writing.
  std::optional<std::string> mode;
};

struct ListFilesOptions {
  std::string path;
  std::optional<bool> recursive;
  std::optional<std::string> glob;
  std::optional<std::uint64_t> max_entries;
};

struct PatchReplacement {
  std::string old;
  std::string new_text;  // the key "new"
  std::optional<bool> replace_all;
};

struct EditFileOptions {
  std::string path;
  // An empty list is not the same as none: a present list always counts as a
  // replacement step of the edit.
  std::optional<std::vector<PatchReplacement>> replacements;
  std::optional<std::string> patch;
};

struct ApplyPatchOptions {
  std::string patch;
};

struct CommandOptions {
  std::string command;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint64_t> max_output_bytes;
};

// Reads an argument record from an object (keys by name, unknown keys skipped)
// or an array (values in field order). Throws tarnbeck::Error with the
// reader's message. Defined for the seven argument records and
// PatchReplacement.
template <class Options>
Options read_tool_options(const nlohmann::json& arguments);

// Result records. Every field is always written; absent values as null.

// One listed entry, its path as the tool shows it. The same record as the
// page's workspace file entry: the two are written alike key for key, and the
// tool never reads one back.
using FileEntry = protocol::WorkspaceFileEntry;

struct ListFilesResult {
  std::vector<FileEntry> entries;
  bool truncated = false;
};

struct ReadFileResult {
  std::string path;
  std::string content;
  std::uint64_t start_line = 0;
  std::uint64_t end_line = 0;
  std::uint64_t total_lines = 0;
  bool truncated = false;
  // "end_line", "max_lines" or "max_bytes" when truncated.
  std::optional<std::string> truncated_reason;
};

struct EditFileResult {
  std::string path;
  std::string strategy;
  std::uint64_t replacement_count = 0;
  std::uint64_t hunks_applied = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
};

struct ApplyPatchFileResult {
  std::string path;
  std::string action;  // "create", "modify" or "delete"
  std::uint64_t hunks_applied = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
};

struct ApplyPatchResult {
  std::vector<ApplyPatchFileResult> files;
  std::uint64_t file_count = 0;
  std::uint64_t hunks_applied = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_removed = 0;
};

struct CommandResult {
  std::optional<std::int32_t> code;
  std::string stdout_text;  // the key "stdout"
  std::string stderr_text;  // the key "stderr"
  bool timed_out = false;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<std::string> stdout_path;
  std::optional<std::string> stderr_path;
};

nlohmann::json tool_result_value(const FileEntry& entry);
nlohmann::json tool_result_value(const ListFilesResult& result);
nlohmann::json tool_result_value(const ReadFileResult& result);
nlohmann::json tool_result_value(const EditFileResult& result);
nlohmann::json tool_result_value(const ApplyPatchFileResult& result);
nlohmann::json tool_result_value(const ApplyPatchResult& result);
nlohmann::json tool_result_value(const CommandResult& result);

}  // namespace tarnbeck::agent_core::tools
