#include "tarnbeck/app/shell/app.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnbeck/app/cloud_commands.hpp"
#include "tarnbeck/app/cloud_state.hpp"
#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/app/desktop_state.hpp"
#include "tarnbeck/app/local_commands.hpp"
#include "tarnbeck/app/local_data_dir.hpp"
#include "tarnbeck/app/shell/process_hardening.hpp"
#include "tarnbeck/app/shell/run_update_forwarder.hpp"
#include "tarnbeck/app/shell/vault_bridge.hpp"

namespace tarnbeck::app {

int run(int argc, char** argv) {
  // Before anything secret is in memory and before any child exists.
  try {
    shell::forbid_memory_reads();
  } catch (const std::exception& e) {
    shell::fatal(fmt::format("run Tarnbeck client: {}", e.what()));
  }

  shell::StartOptions options;
  try {
    const char* dev_url = std::getenv("TARNBECK_DEV_URL");
    options = shell::parse_start_options(argc, argv,
                                         dev_url != nullptr ? std::optional<std::string>(dev_url) : std::nullopt);
  } catch (const std::exception& e) {
    shell::fatal(fmt::format("run Tarnbeck client: {}", e.what()));
  }

  CommandBodies bodies;
  register_local_commands(bodies, user_dirs_from_environment());
  register_cloud_commands(bodies);
  CommandRouter router(std::move(bodies));
  // Every start begins disconnected; the page restores its session itself.
  router.states().manage(CloudState{});

  // Lives as long as the main loop; the forwarder only runs inside it.
  std::unique_ptr<shell::RunUpdateForwarder> forwarder;
  // Outlives the window too: its calls still running are joined after the loop.
  std::unique_ptr<shell::VaultBridge> vault;

  auto setup = [&router, &forwarder, &vault](shell::ShellHandle& shell) {
    const std::filesystem::path data_dir = local_data_dir(user_dirs_from_environment());
    vault = std::make_unique<shell::VaultBridge>(shell, data_dir);
    DesktopState state = [&] {
      try {
        return open_desktop_state(data_dir);
      } catch (const Error& e) {
        // The store's outermost message only, as every store error reads.
        throw Error(e.message(), ErrorKind::kIo);
      }
    }();
    forwarder = std::make_unique<shell::RunUpdateForwarder>(
        state.agent.subscribe(),
        [&shell](const std::vector<std::string>& payloads) { return shell.emit(shell::kLocalRunUpdateEvent, payloads); });
    router.states().manage(std::move(state));
    // The window's close cancels the commands still going, the page's and
    // the vault's; their answers come after the window and are dropped.
    shell.on_close([&router, &vault] {
      router.cancel();
      if (vault) vault->cancel();
    });
  };

  auto commands = [&router](const std::string& name, nlohmann::json args, CommandResolver reply) {
    router.dispatch_value(name, std::move(args), std::move(reply));
  };

  const int status = shell::run_shell(options, commands, setup);
  forwarder.reset();
  vault.reset();
  return status;
}

}  // namespace tarnbeck::app
