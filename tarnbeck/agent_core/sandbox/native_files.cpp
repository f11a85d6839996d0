// The native backend's file operations: the shared file programs run through
// the same bash, environment and limits as commands, so mounts, read-only
// rules and the file-size limit apply to file access exactly as to commands.

#include <unistd.h>

#include <filesystem>

#include "tarnbeck/agent_core/sandbox/guest_files.hpp"
#include "tarnbeck/agent_core/sandbox/guest_paths.hpp"
#include "tarnbeck/agent_core/sandbox/native.hpp"

namespace tarnbeck::agent_core::sandbox {

namespace {

// The programs resolve guest paths themselves, and their stdout is data (JSON,
// Base64) that must come back byte for byte: no rewriting either way.
RunResult run_program(const SandboxSpec& spec, const std::filesystem::path& state_dir, std::string command,
                      std::size_t max_output, std::string_view fallback, const base::CancellationToken& cancel) {
  RunRequest request{std::move(command), kFileOpTimeoutSecs, max_output, cancel};
  RunResult result = run_native_script(spec, request, NativeScriptPaths{false, false}, state_dir);
  check_file_program(result, fallback);
  return result;
}

}  // namespace

DirectoryListing NativeBackend::list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                               const std::optional<std::string>& glob, std::size_t max_entries,
                                               const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  RunResult run = run_program(spec, options_.state_dir, list_program(FileProgramHost::native, guest, recursive, glob, max_entries),
                              kListOutputBytes, "List directory failed", cancel);
  return parse_listing_output(run.stdout_text);
}

std::string NativeBackend::read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                                           const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  RunResult run = run_program(spec, options_.state_dir, read_program(FileProgramHost::native, guest, max_bytes),
                              read_output_bytes(max_bytes), "Read file failed", cancel);
  return decode_read_output(run.stdout_text);
}

void NativeBackend::write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes,
                                     WriteMode mode, const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  StagedTransferFile staged = stage_transfer_file(spec, bytes);
  run_program(spec, options_.state_dir, native_write_program(guest, staged.guest_path(), mode), kSmallOutputBytes, "Write file failed",
              cancel);
}

void NativeBackend::delete_path(const SandboxSpec& spec, std::string_view path,
                                const base::CancellationToken& cancel) const {
  std::string guest = normalize_guest_path(spec, path);
  // The host path of the workspace would otherwise pass through as a plain
  // host path.
  refuse_workspace_delete(spec, guest, true);
  run_program(spec, options_.state_dir, delete_program(FileProgramHost::native, guest), kSmallOutputBytes, "Delete path failed", cancel);
}

}  // namespace tarnbeck::agent_core::sandbox
