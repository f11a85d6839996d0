#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarnbeck/agent_core/sandbox/sandbox.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core::sandbox {

// What the long-lived backends remember about one instance between runs.
struct SandboxInstanceState {
  SandboxKind backend = SandboxKind::native;
  std::string name;
  std::string workspace_root;
  std::uint64_t last_active_epoch_secs = 0;
};

inline auto json_record(std::type_identity<SandboxInstanceState>) {
  namespace j = base::json;
  return j::record<SandboxInstanceState>(
      "SandboxInstanceState", j::required("backend", &SandboxInstanceState::backend),
      j::required("name", &SandboxInstanceState::name),
      j::required("workspace_root", &SandboxInstanceState::workspace_root),
      j::required("last_active_epoch_secs", &SandboxInstanceState::last_active_epoch_secs));
}

// The folder of the state files: "tarnbeck-sandbox-state-<uid>" in the
// temporary directory. It is per user and private (0700) because other users
// share the temporary directory and could otherwise plant or read files there.
// So a folder of that name that is a link, belongs to someone else or lets
// others write into it is never used: reading finds nothing there and writing
// fails with "Create sandbox state dir: <why>".
// Every function below takes the folder as its last parameter and defaults to
// this one; a caller with its own place (a test's temp folder) passes it.
std::filesystem::path instance_state_dir();

// state_dir / "<kind>-<path_hash as 16 hex digits>.json".
std::filesystem::path state_file_for(SandboxKind kind, const std::filesystem::path& workspace_root,
                                     const std::filesystem::path& state_dir = instance_state_dir());

// nullopt when there is no state file. Fails with "Read sandbox state '<file>':
// <os error>" or "Parse sandbox state '<file>': <json error>"; a symbolic link
// in place of the file is not followed and fails to read.
std::optional<SandboxInstanceState> load_instance_state(
    SandboxKind kind, const std::filesystem::path& workspace_root,
    const std::filesystem::path& state_dir = instance_state_dir());

// Writes the state file of state.backend and state.workspace_root through a
// temporary file and a rename, so readers never see half a file. Fails with
// "Create sandbox state dir: <cause>" or "Write sandbox state '<file>': <os error>".
void save_instance_state(const SandboxInstanceState& state,
                         const std::filesystem::path& state_dir = instance_state_dir());

// Every readable state file, of every kind; unreadable entries are skipped and
// a missing folder gives an empty list. Never fails.
std::vector<SandboxInstanceState> list_instance_states(
    const std::filesystem::path& state_dir = instance_state_dir());

// state_dir / "link-<path_hash of target as 16 hex digits>": a
// second spelling of a host folder, for shell text that cannot carry the
// folder's own name unquoted.
std::filesystem::path instance_link_for(const std::filesystem::path& target,
                                        const std::filesystem::path& state_dir = instance_state_dir());

// Makes instance_link_for(target) a symbolic link to the absolute form of
// target, replacing whatever is there in one step so that a concurrent user
// never finds it missing. Fails with "Create sandbox state dir: <cause>" or
// "Write sandbox link '<link>': <os error>".
void save_instance_link(const std::filesystem::path& target,
                        const std::filesystem::path& state_dir = instance_state_dir());

// Whether `name` is "<prefix>-" and 16 lower-case hexadecimal digits, the
// shape deterministic_instance_name gives.
bool is_instance_name(std::string_view prefix, std::string_view name);

// The stale step of the long-lived backends: for every state file of `kind` in
// state_dir idle for longer than idle_timeout_secs, calls `remove` with its
// instance name and deletes that file. Only regular files owned by this user
// and naming an instance of `prefix` are trusted, since anything else there
// could name an instance we never made; `remove` must not throw.
void remove_stale_instances(SandboxKind kind, std::string_view prefix, std::uint64_t idle_timeout_secs,
                            const std::filesystem::path& state_dir,
                            const std::function<void(const std::string& name)>& remove);

}  // namespace tarnbeck::agent_core::sandbox
