#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

namespace tarnbeck::agent_core::sandbox {

// Where the microsandbox backend keeps its state files and what its tool runs
// with. The tool itself is the spec's microsandbox_binary.
struct MicrosandboxOptions {
  std::filesystem::path state_dir = instance_state_dir();
  // "NAME=value" entries laid over the inherited environment of every run of
  // the tool; empty leaves the environment as the application has it.
  std::vector<std::string> extra_env;
};

// One long-lived sandbox per workspace inside the microsandbox command-line
// tool, named after the workspace's canonical folder, with the workspace and
// the spec's mounts as volumes. Every command is the tool's "exec" under
// "sh -lc"; the file operations run the shared guest programs the same way.
// The tool and the state files remember the sandboxes; the backend keeps
// nothing between calls.
class MicrosandboxBackend final : public SandboxBackend {
 public:
  explicit MicrosandboxBackend(MicrosandboxOptions options = {}) : options_(std::move(options)) {}

  SandboxKind kind() const override { return SandboxKind::microsandbox; }
  void touch_activity(const SandboxSpec& spec) const override;
  void cleanup_workspace(const SandboxSpec& spec) const override;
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
  MicrosandboxOptions options_;
};

// The "--volume" values of a sandbox: the workspace at its guest path, then
// the spec's mounts in order, each "HOST:GUEST", with ":ro" for a read-only
// mount. The tool splits them at colons, so a path holding one would mount
// something else: refused with "Microsandbox cannot mount a path containing
// ':': <path>".
std::vector<std::string> sandbox_volume_args(const std::filesystem::path& canonical_root,
                                             const std::string& guest_workspace,
                                             const std::vector<SandboxMount>& mounts);

}  // namespace tarnbeck::agent_core::sandbox
