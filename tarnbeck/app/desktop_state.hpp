#pragma once

// The local side's shared state, reached by every local workspace, file and
// run command: the store and the runner over it. Both are shared handles that
// synchronise themselves, so the state itself needs no lock.

#include <filesystem>

#include "tarnbeck/local/local_agent.hpp"
#include "tarnbeck/local/local_store.hpp"

namespace tarnbeck::app {

inline constexpr const char* kLocalDatabaseName = "client.db";

struct DesktopState {
  local::LocalStore store;
  local::LocalAgent agent;
};

// Opens (creating as needed) the store on "client.db" in data_dir and makes
// the runner over a second handle to it. Throws the store's error.
DesktopState open_desktop_state(const std::filesystem::path& data_dir, local::LocalAgentOptions options = {});

}  // namespace tarnbeck::app
