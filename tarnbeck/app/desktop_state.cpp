/*
 * Opens the store under the data folder and builds the runner from it before the store is moved
 * into the result, so the runner never sees a moved-from handle.
 */
#include "tarnbeck/app/desktop_state.hpp"

namespace tarnbeck::app {

DesktopState open_desktop_state(const std::filesystem::path& data_dir, local::LocalAgentOptions options) {
  local::LocalStore store = local::LocalStore::open(data_dir / kLocalDatabaseName);
  local::LocalAgent agent = local::LocalAgent::create(store, std::move(options));
  return DesktopState{std::move(store), std::move(agent)};
}

}  // namespace tarnbeck::app
