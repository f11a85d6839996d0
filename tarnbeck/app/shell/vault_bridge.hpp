#pragma once

// The vault's page operations served over the bridge, through a router of
// their own: each call is a task of it (the vault derives keys with Argon2id
// and scrypt, which take a second or more), and its answer goes back through
// the bridge's reply, which the window carries to the main thread.

#include <filesystem>

#include "tarnbeck/app/shell/app.hpp"
#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/app/vault/vault_plugin.hpp"

namespace tarnbeck::app::shell {

// The salt file's name in the local data directory.
inline constexpr const char* kVaultSaltName = "vault.salt";

class VaultBridge {
 public:
  // Serves "plugin:vault|<operation>" for initialize, load_client,
  // create_client, get_store_record, save_store_record, remove_store_record
  // and save. The salt file is neither read nor made here: the first
  // initialise does that.
  VaultBridge(ShellHandle& shell, const std::filesystem::path& data_dir);
  // Cancels the calls still running and waits for them, each answered, so
  // that none outlives the vault it works on. The shell's operations must not
  // be called afterwards.
  ~VaultBridge() = default;
  VaultBridge(const VaultBridge&) = delete;
  // Cancels the calls still running, without waiting for them.
  void cancel() { operations_.cancel(); }
  VaultBridge& operator=(const VaultBridge&) = delete;

 private:
  vault::VaultPlugin vault_;
  // Declared after the vault, so that its tasks are joined before the vault goes.
  CommandRouter operations_;
};

}  // namespace tarnbeck::app::shell
