#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tarnbeck/base/process.hpp"

namespace tarnbeck::agent_core::sandbox {

// The largest file a command may write (RLIMIT_FSIZE): its output files too.
inline constexpr std::uint64_t kNativeFileSizeLimit = 16 * 1024 * 1024;

// Where the native backend keeps what it needs between commands.
struct NativeOptions {
  // The per-user state folder, for the plain-named links of folders whose own
  // names a command cannot carry (instance_link_for).
  std::filesystem::path state_dir = instance_state_dir();
};

// Runs commands on the host as the user's own processes under bash: no file
// system isolation, but a cleared environment, a new session with umask 077,
// resource limits, a wall-clock limit that kills the whole group, capped
// output, and guest paths in commands and output rewritten so the model sees
// the same paths as in the other sandboxes.
class NativeBackend final : public SandboxBackend {
 public:
  explicit NativeBackend(NativeOptions options = {}) : options_(std::move(options)) {}

  SandboxKind kind() const override { return SandboxKind::native; }
  DirectoryListing list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                  const std::optional<std::string>& glob, std::size_t max_entries,
                                  const base::CancellationToken& cancel) const override;
  std::string read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                              const base::CancellationToken& cancel) const override;
  void write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes, WriteMode mode,
                        const base::CancellationToken& cancel) const override;
  void delete_path(const SandboxSpec& spec, std::string_view path,
                   const base::CancellationToken& cancel) const override;
  RunResult run_command(const SandboxSpec& spec, const RunRequest& request) const override;

 private:
  NativeOptions options_;
};

struct NativeCapabilities {
  bool landlock_available = false;
  bool user_namespaces_enabled = false;
  std::optional<std::uint64_t> max_user_namespaces;
  std::optional<bool> unprivileged_userns_clone;
  bool has_subuid_mapping = false;
  bool has_subgid_mapping = false;
  bool has_newuidmap = false;
  bool has_newgidmap = false;
  bool can_virtualize_workspace = false;
};

// Nothing here uses kernel isolation, so the probe reports none available and
// the mode is always "restricted"; the result only feeds log events.
NativeCapabilities detect_native_capabilities();
// "virtualized_fs" or "restricted".
std::string_view native_sandbox_mode(const NativeCapabilities& caps);
// Logs the probe once per process; later calls do nothing.
void log_native_capabilities();

// The SandboxSpec's mounts as compact JSON: [{"guest":…,"host":…,"read_only":…},…].
std::string native_mount_map(const SandboxSpec& spec);

// The child's set-up before bash starts: setsid, umask 077, then the CPU time
// (timeout_secs, hard one more), file size (16 MiB), open files (256) and core
// (0) limits. As data, which the command watcher program carries out.
base::ChildSetup native_sandbox_setup(std::uint64_t timeout_secs);

// How run_native_script treats paths in the script and its output.
struct NativeScriptPaths {
  bool rewrite_command = true;  // guest paths in the script become host paths
  bool map_stdout = true;       // host paths in stdout become guest paths (stderr always)
};

// run_command with a choice of path rewriting: the file operations pass guest
// paths that their program resolves itself, and their stdout is data (JSON,
// Base64) that must come back byte for byte. A folder whose name is not
// shell-safe is named in the script by its link in state_dir; when that link
// cannot be made (the state folder is refused, or its own path is not
// shell-safe) the command is refused with "Cannot reach the folder '<host>'
// from a command: <why>" and nothing runs.
RunResult run_native_script(const SandboxSpec& spec, const RunRequest& request, NativeScriptPaths paths,
                            const std::filesystem::path& state_dir = instance_state_dir());

}  // namespace tarnbeck::agent_core::sandbox
