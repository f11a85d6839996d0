#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core::sandbox {

// The backend that runs a workspace's commands and file operations. Its text
// form ("native", "docker", "microsandbox") also names state files.
enum class SandboxKind { native, docker, microsandbox };

constexpr auto json_enum(std::type_identity<SandboxKind>) {
  return base::json::EnumNames<SandboxKind, 3>{{{SandboxKind::native, "native"},
                                                {SandboxKind::docker, "docker"},
                                                {SandboxKind::microsandbox, "microsandbox"}}};
}
inline std::string_view sandbox_kind_text(SandboxKind kind) { return base::json::enum_text(kind); }

// The sandbox settings a workspace carries.
struct SandboxRuntime {
  std::string docker_image = "tarnbeck/sandbox:latest";
  std::string microsandbox_binary = "msb";
  std::string microsandbox_image = "debian";
  std::uint64_t idle_timeout_secs = 3600;
  bool network_enabled = true;
};

// A host folder shown inside the sandbox at an absolute guest path.
struct SandboxMount {
  std::filesystem::path host;
  std::string guest;
  bool read_only = false;
};

// Everything one sandbox call needs to know about its workspace; built fresh
// for each call.
struct SandboxSpec {
  std::filesystem::path workspace_root;
  std::filesystem::path sandbox_home;  // stands for "/home/sandbox"
  std::string guest_workspace;
  std::string docker_image;
  std::string microsandbox_binary;
  std::string microsandbox_image;
  std::uint64_t idle_timeout_secs = 0;
  bool network_enabled = true;
  // The state mount {state folder, "/state", writable} first, then the
  // workspace's own mounts.
  std::vector<SandboxMount> mounts;
};

enum class WriteMode { Overwrite, Append, Create };

// "overwrite", "append" or "create".
std::string_view write_mode_text(WriteMode mode);

struct RunRequest {
  std::string command;  // a shell script
  std::uint64_t timeout_secs = 0;
  std::size_t max_output_bytes = 0;  // per stream; the rest is dropped silently
  // The run's token, whichever thread the command is started from; absent,
  // only the timeout ends the command early.
  std::optional<base::CancellationToken> cancellation;
};

struct RunResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> code;  // absent when the command did not exit by itself
  bool timed_out = false;
};

// Written like the protocol's WorkspaceFileEntry but read differently, so kept
// apart: a listing in array form must hold modified_at here, where the
// protocol's record lets it run out.
struct SandboxFileEntry {
  std::string path;  // absolute guest path
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> modified_at;  // whole seconds since the epoch, decimal
};

inline auto json_record(std::type_identity<SandboxFileEntry>) {
  namespace j = base::json;
  return j::record<SandboxFileEntry>("SandboxFileEntry", j::required("path", &SandboxFileEntry::path),
                                     j::required("name", &SandboxFileEntry::name),
                                     j::required("is_dir", &SandboxFileEntry::is_dir),
                                     j::required("size", &SandboxFileEntry::size),
                                     j::optional("modified_at", &SandboxFileEntry::modified_at));
}

struct DirectoryListing {
  std::vector<SandboxFileEntry> entries;
  bool truncated = false;
};

// What every sandbox offers. Paths are tool paths: each backend turns them into
// canonical guest paths with normalize_guest_path first. Operations block the
// calling thread and end early with "Command cancelled" (kind kCancelled) once
// the token they were given (RunRequest::cancellation for run_command) is
// cancelled, and start nothing when it already is. Implementations hold no
// state, so one handle may be used from several threads at once. Failures are
// thrown as tarnbeck::Error worded the backend's own way; callers go by the
// kind, so a path that is missing (or not a file where a file is read, not a
// folder where one is listed) must fail with kNotFound, a refused request
// (read-only path, existing file in create mode, too large) with
// kInvalidInput, and an operation that ran out of time with kTimedOut.
class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  virtual SandboxKind kind() const = 0;
  // Records that the workspace's instance was used.
  virtual void touch_activity(const SandboxSpec& spec) const;
  // Removes the workspace's instance.
  virtual void cleanup_workspace(const SandboxSpec& spec) const;
  virtual DirectoryListing list_directory(const SandboxSpec& spec, std::string_view path, bool recursive,
                                          const std::optional<std::string>& glob, std::size_t max_entries,
                                          const base::CancellationToken& cancel) const = 0;
  // The file's bytes; fails when it holds more than max_bytes.
  virtual std::string read_file_bytes(const SandboxSpec& spec, std::string_view path, std::size_t max_bytes,
                                      const base::CancellationToken& cancel) const = 0;
  virtual void write_file_bytes(const SandboxSpec& spec, std::string_view path, std::string_view bytes,
                                WriteMode mode, const base::CancellationToken& cancel) const = 0;
  // Removes a file or a whole tree; refuses the guest workspace itself with
  // "Cannot delete workspace root".
  virtual void delete_path(const SandboxSpec& spec, std::string_view path,
                           const base::CancellationToken& cancel) const = 0;
  virtual RunResult run_command(const SandboxSpec& spec, const RunRequest& request) const = 0;
};

// A new handle of the backend of this kind, with its default options.
std::shared_ptr<SandboxBackend> backend_for_kind(SandboxKind kind);

}  // namespace tarnbeck::agent_core::sandbox
