/*
 * Registers each vault operation with the shell's bridge under the plugin "vault". Each call is
 * passed by its full command name to a router built over the vault's operation bodies.
 */
#include "tarnbeck/app/shell/vault_bridge.hpp"

#include <string>
#include <utility>

namespace tarnbeck::app::shell {

VaultBridge::VaultBridge(ShellHandle& shell, const std::filesystem::path& data_dir)
    : vault_(data_dir / kVaultSaltName), operations_(vault::vault_operation_bodies(vault_)) {
  for (const CommandSpec& spec : vault::kVaultOperations) {
    std::string name(spec.name);
    // The bridge knows the operation by what follows "plugin:".
    std::string operation = name.substr(name.find('|') + 1);
    shell.add_operation("vault", operation, [this, name](const nlohmann::json& args, CommandResolver reply) {
      operations_.dispatch_value(name, args, std::move(reply));
    });
  }
}

}  // namespace tarnbeck::app::shell
