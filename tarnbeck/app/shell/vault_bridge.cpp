#include "tarnbeck/app/shell/vault_bridge.hpp"

#include <exception>
#include <string>
#include <utility>

#include "tarnbeck/app/command_router.hpp"

namespace tarnbeck::app::shell {

namespace {

constexpr const char* kVaultOperations[] = {"initialize",       "load_client",         "create_client",
                                            "get_store_record", "save_store_record",   "remove_store_record",
                                            "save"};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

VaultBridge::VaultBridge(ShellHandle& shell, const std::filesystem::path& data_dir)
    : vault_(data_dir / kVaultSaltName) {
  for (const char* operation : kVaultOperations) {
    std::string name = std::string("plugin:vault|") + operation;
    shell.add_operation("vault", operation, [this, name](const nlohmann::json& args, BridgeReply reply) {
      // Always answered, even by a task started after shutdown began: the
      // page's call must not hang on a reply that never comes.
      tasks_.spawn([this, name, args, reply = std::move(reply)] {
        try {
          reply(BridgeAnswer::value(dump(vault::vault_command(vault_, name, args))));
        } catch (const std::exception& e) {
          reply(BridgeAnswer::error(command_error(e)));
        }
      }).detach();
    });
  }
}

VaultBridge::~VaultBridge() {
  tasks_.cancel();
  tasks_.join();
}

}  // namespace tarnbeck::app::shell
