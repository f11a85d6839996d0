#include "tarnbeck/agent_core/tools/tool_records.hpp"

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core::tools {

namespace j = tarnbeck::base::json;

// Argument records: required text fields, everything else optional (missing
// or null reads as absent). The record names appear in the model-facing
// messages ("expected struct ReadFileOptions").

inline auto json_record(std::type_identity<ReadFileOptions>) {
  using R = ReadFileOptions;
  return j::record<R>("ReadFileOptions", j::required("path", &R::path),
                      j::optional("start_line", &R::start_line),
                      j::optional("end_line", &R::end_line),
                      j::optional("max_lines", &R::max_lines),
                      j::optional("max_bytes", &R::max_bytes));
}

inline auto json_record(std::type_identity<WriteFileOptions>) {
  using R = WriteFileOptions;
  return j::record<R>("WriteFileOptions", j::required("path", &R::path),
                      j::required("content", &R::content), j::optional("mode", &R::mode));
}

inline auto json_record(std::type_identity<ListFilesOptions>) {
  using R = ListFilesOptions;
  return j::record<R>("ListFilesOptions", j::required("path", &R::path),
                      j::optional("recursive", &R::recursive), j::optional("glob", &R::glob),
                      j::optional("max_entries", &R::max_entries));
}

inline auto json_record(std::type_identity<PatchReplacement>) {
  using R = PatchReplacement;
  return j::record<R>("PatchReplacement", j::required("old", &R::old),
                      j::required("new", &R::new_text),
                      j::optional("replace_all", &R::replace_all));
}

inline auto json_record(std::type_identity<EditFileOptions>) {
  using R = EditFileOptions;
  return j::record<R>("EditFileOptions", j::required("path", &R::path),
                      j::optional("replacements", &R::replacements),
                      j::optional("patch", &R::patch));
}

inline auto json_record(std::type_identity<ApplyPatchOptions>) {
  using R = ApplyPatchOptions;
  return j::record<R>("ApplyPatchOptions", j::required("patch", &R::patch));
}

inline auto json_record(std::type_identity<CommandOptions>) {
  using R = CommandOptions;
  return j::record<R>("CommandOptions", j::required("command", &R::command),
                      j::optional("timeout_secs", &R::timeout_secs),
                      j::optional("max_output_bytes", &R::max_output_bytes));
}

// Result records: written only, every key present. A listed entry is the
// protocol's workspace file entry and is written by that record's declaration.

inline auto json_record(std::type_identity<ListFilesResult>) {
  using R = ListFilesResult;
  return j::record<R>("ListFilesResult", j::required("entries", &R::entries),
                      j::required("truncated", &R::truncated));
}

inline auto json_record(std::type_identity<ReadFileResult>) {
  using R = ReadFileResult;
  return j::record<R>("ReadFileResult", j::required("path", &R::path),
                      j::required("content", &R::content),
                      j::required("start_line", &R::start_line),
                      j::required("end_line", &R::end_line),
                      j::required("total_lines", &R::total_lines),
                      j::required("truncated", &R::truncated),
                      j::required("truncated_reason", &R::truncated_reason));
}

inline auto json_record(std::type_identity<EditFileResult>) {
  using R = EditFileResult;
  return j::record<R>("EditFileResult", j::required("path", &R::path),
                      j::required("strategy", &R::strategy),
                      j::required("replacement_count", &R::replacement_count),
                      j::required("hunks_applied", &R::hunks_applied),
                      j::required("lines_added", &R::lines_added),
                      j::required("lines_removed", &R::lines_removed));
}

inline auto json_record(std::type_identity<ApplyPatchFileResult>) {
  using R = ApplyPatchFileResult;
  return j::record<R>("ApplyPatchFileResult", j::required("path", &R::path),
                      j::required("action", &R::action),
                      j::required("hunks_applied", &R::hunks_applied),
                      j::required("lines_added", &R::lines_added),
                      j::required("lines_removed", &R::lines_removed));
}

inline auto json_record(std::type_identity<ApplyPatchResult>) {
  using R = ApplyPatchResult;
  return j::record<R>("ApplyPatchResult", j::required("files", &R::files),
                      j::required("file_count", &R::file_count),
                      j::required("hunks_applied", &R::hunks_applied),
                      j::required("lines_added", &R::lines_added),
                      j::required("lines_removed", &R::lines_removed));
}

inline auto json_record(std::type_identity<CommandResult>) {
  using R = CommandResult;
  return j::record<R>("CommandResult", j::required("code", &R::code),
                      j::required("stdout", &R::stdout_text),
                      j::required("stderr", &R::stderr_text),
                      j::required("timed_out", &R::timed_out),
                      j::required("stdout_truncated", &R::stdout_truncated),
                      j::required("stderr_truncated", &R::stderr_truncated),
                      j::required("stdout_path", &R::stdout_path),
                      j::required("stderr_path", &R::stderr_path));
}

template <class Options>
Options read_tool_options(const nlohmann::json& arguments) {
  return j::from_value<Options>(arguments);
}

template ReadFileOptions read_tool_options<ReadFileOptions>(const nlohmann::json&);
template WriteFileOptions read_tool_options<WriteFileOptions>(const nlohmann::json&);
template ListFilesOptions read_tool_options<ListFilesOptions>(const nlohmann::json&);
template PatchReplacement read_tool_options<PatchReplacement>(const nlohmann::json&);
template EditFileOptions read_tool_options<EditFileOptions>(const nlohmann::json&);
template ApplyPatchOptions read_tool_options<ApplyPatchOptions>(const nlohmann::json&);
template CommandOptions read_tool_options<CommandOptions>(const nlohmann::json&);

nlohmann::json tool_result_value(const FileEntry& entry) { return j::to_value(entry); }
nlohmann::json tool_result_value(const ListFilesResult& result) { return j::to_value(result); }
nlohmann::json tool_result_value(const ReadFileResult& result) { return j::to_value(result); }
nlohmann::json tool_result_value(const EditFileResult& result) { return j::to_value(result); }
nlohmann::json tool_result_value(const ApplyPatchFileResult& result) {
  return j::to_value(result);
}
nlohmann::json tool_result_value(const ApplyPatchResult& result) { return j::to_value(result); }
nlohmann::json tool_result_value(const CommandResult& result) { return j::to_value(result); }

}  // namespace tarnbeck::agent_core::tools
