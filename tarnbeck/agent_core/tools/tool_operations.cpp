#include "tarnbeck/agent_core/tools/tool_operations.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/native.hpp"
#include "tarnbeck/agent_core/sandbox/path_mapping.hpp"
#include "tarnbeck/agent_core/tools/file_workspace.hpp"
#include "tarnbeck/agent_core/tools/unified_diff.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core::tools {

namespace {

std::uint64_t capped(const std::optional<std::uint64_t>& given, std::uint64_t fallback, std::uint64_t cap) {
  return given ? std::min(*given, cap) : fallback;
}

std::string code_point_text(char32_t c) {
  std::string out;
  base::append_utf8(out, c);
  return out;
}

// Line count as read_file counts lines: an empty text is one line.
std::uint64_t counted_lines(std::string_view text) {
  return std::max<std::uint64_t>(split_patch_lines(text).size(), 1);
}

std::string replace_all_occurrences(std::string_view text, std::string_view old, std::string_view replacement) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(old, pos);
    if (hit == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, hit - pos);
    out += replacement;
    pos = hit + old.size();
  }
}

void make_directory_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    throw Error::from_os(fmt::format("Create directory '{}'", path.string()), ec.value());
  }
}

}  // namespace

void check_glob_pattern(std::string_view pattern) {
  // Code points, so that a range is ordered the way the matchers order it.
  std::vector<char32_t> p = base::decode_utf8(pattern);
  std::size_t n = p.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] != U'[') {
      ++i;
      continue;
    }
    std::size_t open = i;
    std::size_t j = i + 1;
    if (j < n && p[j] == U'!') {
      ++j;
    }
    bool first = true;
    while (true) {
      if (j >= n) {
        throw Error(fmt::format("Invalid glob pattern: unclosed '[' at position {}", open), ErrorKind::kInvalidInput);
      }
      if (p[j] == U']' && !first) {
        break;
      }
      first = false;
      if (j + 2 < n && p[j + 1] == U'-' && p[j + 2] != U']') {
        if (p[j + 2] < p[j]) {
          throw Error(fmt::format("Invalid glob pattern: range '{}-{}' is out of order", code_point_text(p[j]),
                                  code_point_text(p[j + 2])),
                      ErrorKind::kInvalidInput);
        }
        j += 3;
      } else {
        ++j;
      }
    }
    i = j + 1;
  }
}

std::string command_wrapper_script(std::string_view output_dir, std::string_view stdout_path,
                                   std::string_view stderr_path, std::string_view command) {
  // A command's output file that reaches the file-size limit is cut there,
  // and the shell's own report of the writer killed for it (SIGXFSZ) goes to
  // the stderr file: when that file is the full one, the write would kill the
  // shell before it prints the exit code. Caught rather than ignored, the
  // signal is back at its default for every program the command starts.
  return fmt::format(
      "set +e; trap : XFSZ; mkdir -p '{}'; stdout_file='{}'; stderr_file='{}'; {{\n{}\n}} >\"$stdout_file\" "
      "2>\"$stderr_file\"; code=$?; printf '__TARNBECK_EXIT_CODE__=%s\\n' \"$code\"",
      output_dir, stdout_path, stderr_path, base::trim(command));
}

LineWindow select_lines(std::string_view text, std::uint64_t start_line, std::optional<std::uint64_t> end_line,
                        std::uint64_t max_lines, std::uint64_t max_bytes) {
  std::vector<std::string_view> lines = split_patch_lines(text);
  LineWindow window;
  window.total_lines = std::max<std::uint64_t>(lines.size(), 1);
  window.start_line = std::max<std::uint64_t>(start_line, 1);
  std::optional<std::uint64_t> end;
  if (end_line) {
    end = std::max(*end_line, window.start_line);
  }
  std::uint64_t budget = end ? std::min(max_lines, *end - window.start_line + 1) : max_lines;

  std::uint64_t chosen = 0;
  std::uint64_t used = 0;
  for (std::uint64_t number = window.start_line; number <= lines.size(); ++number) {
    std::string_view line = lines[number - 1];
    if (end && number > *end) {
      window.truncated_reason = "end_line";
      break;
    }
    if (chosen == budget) {
      window.truncated_reason = "max_lines";
      break;
    }
    if (used + line.size() + 1 > max_bytes) {
      window.truncated_reason = "max_bytes";
      break;
    }
    if (chosen > 0) {
      window.content += '\n';
    }
    window.content += line;
    used += line.size() + 1;
    ++chosen;
  }
  window.end_line = window.start_line + chosen - 1;
  return window;
}

ListFilesResult FileWorkspace::list_files(const ListFilesOptions& options,
                                          const base::CancellationToken& cancel) const {
  std::uint64_t limit = capped(options.max_entries, kDefaultListEntries, kMaxListEntries);
  if (options.glob) {
    check_glob_pattern(*options.glob);
  }
  sandbox::DirectoryListing listing = sandbox_backend()->list_directory(
      sandbox_spec(), options.path, options.recursive.value_or(false), options.glob, limit, cancel);
  ListFilesResult result;
  result.entries.reserve(listing.entries.size());
  for (auto& entry : listing.entries) {
    result.entries.push_back(FileEntry{display_tool_path(entry.path, guest_workspace), std::move(entry.name),
                                       entry.is_dir, entry.size, std::move(entry.modified_at)});
  }
  result.truncated = listing.truncated;
  touch_sandbox_activity();
  return result;
}

ReadFileResult FileWorkspace::read_file(const ReadFileOptions& options, const base::CancellationToken& cancel) const {
  std::uint64_t byte_limit = capped(options.max_bytes, kDefaultReadBytes, kMaxReadBytes);
  std::string bytes = read_file_bytes_internal(options.path, byte_limit, cancel);
  if (!base::is_valid_utf8(bytes)) {
    throw Error("File is not valid UTF-8 text", ErrorKind::kInvalidInput);
  }
  LineWindow window = select_lines(bytes, options.start_line.value_or(1), options.end_line,
                                   capped(options.max_lines, kMaxReadLines, kMaxReadLines), byte_limit);
  std::string path = display_tool_path(sandbox::normalize_guest_path(sandbox_spec(), options.path), guest_workspace);
  touch_sandbox_activity();

  ReadFileResult result;
  result.path = std::move(path);
  result.content = std::move(window.content);
  result.start_line = window.start_line;
  result.end_line = window.end_line;
  result.total_lines = window.total_lines;
  result.truncated = window.truncated_reason.has_value();
  result.truncated_reason = std::move(window.truncated_reason);
  return result;
}

EditFileResult FileWorkspace::edit_file(const EditFileOptions& options, const base::CancellationToken& cancel) const {
  bool has_replacements = options.replacements && !options.replacements->empty();
  bool has_patch = options.patch && !base::trim(*options.patch).empty();
  if (!has_replacements && !has_patch) {
    throw Error("Either replacements or patch is required", ErrorKind::kInvalidInput);
  }
  std::string text = read_text_file_full(options.path, cancel);

  EditFileResult result;
  result.path = options.path;
  std::vector<std::string_view> strategies;

  if (options.replacements) {
    for (const PatchReplacement& replacement : *options.replacements) {
      if (replacement.old.empty()) {
        throw Error("Replacement old text is required", ErrorKind::kInvalidInput);
      }
      std::size_t hit = text.find(replacement.old);
      if (hit == std::string::npos) {
        throw Error("Patch target not found", ErrorKind::kInvalidInput);
      }
      if (replacement.replace_all.value_or(false)) {
        text = replace_all_occurrences(text, replacement.old, replacement.new_text);
      } else {
        text.replace(hit, replacement.old.size(), replacement.new_text);
      }
      result.replacement_count += 1;
      result.hunks_applied += 1;
      result.lines_removed += counted_lines(replacement.old);
      result.lines_added += counted_lines(replacement.new_text);
    }
    strategies.push_back("replacement");
  }

  if (options.patch) {
    PatchOutcome outcome = apply_unified_diff_patch(text, *options.patch);
    text = std::move(outcome.content);
    result.hunks_applied += outcome.hunks_applied;
    result.lines_added += outcome.lines_added;
    result.lines_removed += outcome.lines_removed;
    strategies.push_back("unified_diff");
  }

  write_file(WriteFileOptions{options.path, std::move(text), "overwrite"}, cancel);

  for (std::size_t i = 0; i < strategies.size(); ++i) {
    if (i > 0) {
      result.strategy += '+';
    }
    result.strategy += strategies[i];
  }
  return result;
}

ApplyPatchResult FileWorkspace::apply_patch(const ApplyPatchOptions& options,
                                            const base::CancellationToken& cancel) const {
  // Header paths are read against this workspace's real guest path, so a
  // patch that names "/workspace/<id>/src/x" edits src/x rather than a file
  // under a folder called "<id>".
  std::vector<FilePatch> files = parse_unified_patch_files(options.patch, guest_workspace);
  if (files.empty()) {
    throw Error("Unified diff patch contains no file changes", ErrorKind::kInvalidInput);
  }
  ApplyPatchResult result;
  for (const FilePatch& file : files) {
    const std::optional<std::string>& target = file.action == PatchAction::Delete ? file.old_path : file.new_path;
    if (!target) {
      throw Error("Patch file is missing a target path", ErrorKind::kInvalidInput);
    }
    std::string current =
        file.action == PatchAction::Create ? std::string() : read_text_file_full(*target, cancel);
    PatchOutcome outcome = apply_hunks_to_content(current, file.hunks);
    if (file.action == PatchAction::Delete) {
      delete_path(*target, cancel);
    } else {
      write_file(WriteFileOptions{*target, std::move(outcome.content), "overwrite"}, cancel);
    }
    result.files.push_back(ApplyPatchFileResult{*target, std::string(patch_action_name(file.action)),
                                                outcome.hunks_applied, outcome.lines_added, outcome.lines_removed});
    result.hunks_applied += outcome.hunks_applied;
    result.lines_added += outcome.lines_added;
    result.lines_removed += outcome.lines_removed;
  }
  result.file_count = result.files.size();
  return result;
}

void FileWorkspace::delete_path(std::string_view path, const base::CancellationToken& cancel) const {
  sandbox_backend()->delete_path(sandbox_spec(), path, cancel);
  touch_sandbox_activity();
}

void FileWorkspace::ensure_root() const {
  make_directory_tree(root);
  make_directory_tree(state_dir);
  make_directory_tree(sandbox_home);
}

CommandResult FileWorkspace::run_command_with_output_files(const CommandOptions& options,
                                                          const base::CancellationToken& cancel) const {
  std::string_view command = base::trim(options.command);
  if (command.empty()) {
    throw Error("Command is required", ErrorKind::kInvalidInput);
  }
  ensure_root();

  std::uint64_t output_limit = capped(options.max_output_bytes, kDefaultCommandOutputBytes, kMaxCommandOutputBytes);
  // A CPU limit of 0 seconds would kill bash before it starts.
  std::uint64_t timeout = std::max<std::uint64_t>(
      capped(options.timeout_secs, kDefaultCommandTimeoutSecs, kMaxCommandTimeoutSecs), 1);

  std::string token = unique_tool_output_token();
  std::string stdout_path = fmt::format("{}/{}-stdout.txt", kToolOutputDir, token);
  std::string stderr_path = fmt::format("{}/{}-stderr.txt", kToolOutputDir, token);

  sandbox::RunRequest request;
  request.command = command_wrapper_script(kToolOutputDir, stdout_path, stderr_path, command);
  request.timeout_secs = timeout;
  // The capture carries the exit-code marker line, which must arrive whole
  // whatever the caller's cap: cut short, a failing command would read as a
  // success (the wrapper itself exits 0).
  constexpr std::uint64_t kExitCodeMarkerRoom = 64;
  request.max_output_bytes =
      std::max(std::min(output_limit, kMaxCapturedCommandOutputBytes), kExitCodeMarkerRoom);
  request.cancellation = cancel;
  sandbox::SandboxSpec spec = sandbox_spec();
  sandbox::RunResult run = sandbox::backend_for_kind(sandbox_kind)->run_command(spec, request);

  std::optional<OutputPreview> out = read_output_file_preview(*this, stdout_path, output_limit, cancel);
  std::optional<OutputPreview> err = read_output_file_preview(*this, stderr_path, output_limit, cancel);

  CommandResult result;
  result.timed_out = run.timed_out;
  // A command that removed its own output files still printed the marker;
  // only its absence leaves the sandbox's status as the answer.
  result.code = parse_exit_code_marker(run.stdout_text);
  if (!result.code) {
    result.code = run.code;
  }
  result.stdout_path = stdout_path;
  result.stderr_path = stderr_path;
  if (!out && !err) {
    // Usually the wrapper never got as far as redirecting: bash refused the
    // script, typically a syntax error in the command. Its own report is the
    // answer.
    result.stderr_text = run.stderr_text.size() > output_limit
                             ? base::from_utf8_lossy(std::string_view(run.stderr_text).substr(0, output_limit))
                             : run.stderr_text;
    return result;
  }
  // Output names the home and state folders as well as the workspace, so the
  // whole guest mapping applies, not just the workspace root.
  std::string host_root = base::from_utf8_lossy(root.native());
  if (out) {
    result.stdout_text = sandbox::map_host_paths_to_guest(spec, out->text, host_root, guest_workspace);
    result.stdout_truncated = out->truncated;
  }
  if (err) {
    result.stderr_text = sandbox::map_host_paths_to_guest(spec, err->text, host_root, guest_workspace);
    result.stderr_truncated = err->truncated;
  }
  // The native sandbox's file-size limit cuts an output file for good: the
  // command never learns of it unless a writer's death tells it, so the
  // result says so.
  if (sandbox_kind == sandbox::SandboxKind::native) {
    const bool out_cut = out && out->file_bytes >= sandbox::kNativeFileSizeLimit;
    const bool err_cut = err && err->file_bytes >= sandbox::kNativeFileSizeLimit;
    if (out_cut || err_cut) {
      std::string note = fmt::format("Output cut at the file-size limit of {} MiB: {}",
                                     sandbox::kNativeFileSizeLimit / (1024 * 1024),
                                     out_cut && err_cut ? "stdout and stderr" : out_cut ? "stdout" : "stderr");
      result.stderr_text = result.stderr_text.empty() || result.stderr_text.ends_with('\n')
                               ? result.stderr_text + note
                               : fmt::format("{}\n{}", result.stderr_text, note);
      result.stdout_truncated = result.stdout_truncated || out_cut;
      result.stderr_truncated = result.stderr_truncated || err_cut;
    }
  }
  return result;
}

}  // namespace tarnbeck::agent_core::tools
