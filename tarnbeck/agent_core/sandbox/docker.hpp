#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/sandbox/instance_state.hpp"
#include "tarnbeck/agent_core/sandbox/sandbox.hpp"

namespace tarnbeck::agent_core::sandbox {

// The process's DOCKER_HOST, nullopt when unset.
std::optional<std::string> docker_host_from_env();

// Where the Docker backend finds its daemon and keeps its state files.
struct DockerOptions {
  // The DOCKER_HOST value (nullopt: unset). Read when the options are made;
  // backend_for_kind makes a new backend, and so reads it, for every use.
  std::optional<std::string> docker_host = docker_host_from_env();
  std::filesystem::path state_dir = instance_state_dir();
  // How long one Engine API request may wait for the daemon; an exec's output
  // is not bound by it.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(120)};
};

// One long-lived container per workspace on the local Docker daemon, named
// after the workspace's canonical folder and kept until it has been idle for
// the spec's idle_timeout_secs. Every command is an exec in it; the file
// operations run the shared guest programs the same way. Holds no state of
// its own beyond its options: the daemon and the state files remember.
class DockerBackend final : public SandboxBackend {
 public:
  explicit DockerBackend(DockerOptions options = {}) : options_(std::move(options)) {}

  SandboxKind kind() const override { return SandboxKind::docker; }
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

  // The socket this backend talks to.
  std::string socket_path() const;

 private:
  DockerOptions options_;
};

// The eight variables every container and exec gets.
std::vector<std::string> docker_sandbox_env(const std::string& guest_workspace);

// The bind mounts of a container: the workspace at its guest path, then the
// spec's mounts in order.
nlohmann::json docker_mounts(const std::filesystem::path& canonical_root, const std::string& guest_workspace,
                             const std::vector<SandboxMount>& mounts);

}  // namespace tarnbeck::agent_core::sandbox
