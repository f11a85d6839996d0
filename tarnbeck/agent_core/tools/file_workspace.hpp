#pragma once

// The workspace the local tools act on: a host folder, the two sibling folders
// that sandboxes use as home and state, the guest path under which sandboxes
// show the folder, and the sandbox settings. Every file access and command goes
// through a SandboxBackend; nothing here touches the host file system except
// ensure_root, which creates the three folders.
//
//   auto ws = FileWorkspace::create("/data/proj");   // siblings /data/proj.state, ...
//   ws.guest_workspace = "/workspace/" + id;          // optional, before first use
//   ReadFileResult r = ws.read_file({.path = "src/main.cpp"}, control.cancellation_token());
//
// Operations block the calling thread and throw tarnbeck::Error with a message
// meant for the model and a kind meant for the code (a missing file is
// kNotFound whichever backend reports it). Each takes the token of the run it
// works for and ends with "Command cancelled" once that token is cancelled,
// whichever thread it runs on.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tarnbeck/agent_core/tools/tool_records.hpp"
#include "tarnbeck/agent_core/tools/unified_diff.hpp"
#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::agent_core::tools {

// Whole-file reads and writes stop at 20 MiB.
inline constexpr std::size_t kMaxWholeFileBytes = 20971520;

struct OutputPreview {
  std::string text;
  bool truncated = false;
  std::size_t file_bytes = 0;  // the whole file's size, as far as it was read
};

// A plain value: copies share nothing.
class FileWorkspace {
 public:
  // Creates nothing. A relative root is made absolute against the current
  // folder and resolved; an empty one fails with "Workspace root is
  // required". The home
  // and state folders are siblings of the workspace folder named after its
  // last component ("workspace" when there is none, as for "/" or a path
  // ending in ".."), so a tool can never reach them through the workspace
  // itself.
  static FileWorkspace create(const std::filesystem::path& root);

  std::filesystem::path root;          // absolute; resolved only when given relative
  std::filesystem::path sandbox_home;  // shown as "/home/sandbox"
  std::filesystem::path state_dir;     // shown as "/state"
  std::string guest_workspace = std::string(kDefaultGuestWorkspace);
  sandbox::SandboxRuntime runtime;
  std::vector<sandbox::SandboxMount> mounts;
  sandbox::SandboxKind sandbox_kind = sandbox::SandboxKind::native;

  // A fresh spec for one sandbox call: the state mount first, then `mounts`.
  sandbox::SandboxSpec sandbox_spec() const;
  // A new handle on every call.
  std::shared_ptr<sandbox::SandboxBackend> sandbox_backend() const;

  // Building blocks of the tools.
  void write_file(const WriteFileOptions& options, const base::CancellationToken& cancel) const;
  std::string read_file_bytes_internal(std::string_view path, std::size_t max_bytes,
                                       const base::CancellationToken& cancel) const;
  // The whole file (at most 20 MiB) as UTF-8 text.
  std::string read_text_file_full(std::string_view path, const base::CancellationToken& cancel) const;
  // The first max_bytes bytes of a file, lossily decoded; a missing file is an
  // empty preview.
  OutputPreview read_output_preview(std::string_view path, std::size_t max_bytes,
                                    const base::CancellationToken& cancel) const;
  void touch_sandbox_activity() const;

  // The tools (tool_operations.cpp).
  ListFilesResult list_files(const ListFilesOptions& options, const base::CancellationToken& cancel) const;
  ReadFileResult read_file(const ReadFileOptions& options, const base::CancellationToken& cancel) const;
  EditFileResult edit_file(const EditFileOptions& options, const base::CancellationToken& cancel) const;
  ApplyPatchResult apply_patch(const ApplyPatchOptions& options, const base::CancellationToken& cancel) const;
  void delete_path(std::string_view path, const base::CancellationToken& cancel) const;
  // Creates root, state_dir and sandbox_home with their missing parents.
  void ensure_root() const;
  CommandResult run_command_with_output_files(const CommandOptions& options,
                                              const base::CancellationToken& cancel) const;
};

// Absent gives Overwrite; "overwrite", "append" and "create" exactly; anything
// else fails with "Unsupported write mode: <text>".
sandbox::WriteMode parse_write_mode(const std::optional<std::string>& mode);

// The path shown to the model: "." for the guest workspace, the part below it
// for a path inside it, any other path unchanged.
std::string display_tool_path(std::string_view path, std::string_view guest_workspace);

// The exit code of the last "__TARNBECK_EXIT_CODE__=" line; nullopt when there
// is none or its value is not a signed 32-bit decimal.
std::optional<std::int32_t> parse_exit_code_marker(std::string_view output);

// read_output_preview that tells a missing file (nullopt) from an empty one:
// when a command leaves neither output file behind, bash never ran it.
std::optional<OutputPreview> read_output_file_preview(const FileWorkspace& workspace, std::string_view path,
                                                      std::size_t max_bytes, const base::CancellationToken& cancel);

// "<epoch seconds>-<nanoseconds>": names a command's output files.
std::string unique_tool_output_token();

// Every occurrence of host_root replaced by guest_workspace (nothing when the
// root is empty or equal to it).
std::string map_workspace_paths_for_view(std::string_view text, std::string_view host_root,
                                         std::string_view guest_workspace);

}  // namespace tarnbeck::agent_core::tools
