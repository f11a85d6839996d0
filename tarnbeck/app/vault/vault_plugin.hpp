#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <span>

#include "tarnbeck/app/command_router.hpp"
#include "tarnbeck/app/vault/secret_bytes.hpp"
#include "tarnbeck/app/vault/vault_state.hpp"

namespace tarnbeck::app::vault {

// The vault as the page uses it: vaults opened by snapshot path, their
// clients loaded or created by name, records read and written in memory and
// the whole state sealed into the snapshot on save. One instance serves the
// application; every operation may be called from any thread.
class VaultPlugin {
 public:
  // salt_path: the salt file in the local data directory.
  explicit VaultPlugin(std::filesystem::path salt_path);
  ~VaultPlugin();
  VaultPlugin(const VaultPlugin&) = delete;
  VaultPlugin& operator=(const VaultPlugin&) = delete;

  // Reads or makes the salt, derives the key and reads the snapshot when it
  // exists; then the vault replaces any vault open under that path. A failure
  // leaves an earlier vault of that path open as it was.
  void initialize(const std::string& snapshot_path, std::string_view password);
  // Takes the client's data from the snapshot; fails when it holds none.
  void load_client(const std::string& snapshot_path, std::string_view client);
  // An empty client, replacing a loaded one of the same name.
  void create_client(const std::string& snapshot_path, std::string_view client);

  std::optional<SecretBytes> get_store_record(const std::string& snapshot_path, std::string_view client,
                                              std::string_view key);
  void save_store_record(const std::string& snapshot_path, std::string_view client, std::string_view key,
                         std::string_view value);
  // Removing a record that is not there is no error.
  void remove_store_record(const std::string& snapshot_path, std::string_view client,
                           std::string_view key);

  // Writes every loaded client and, unchanged, every client of the snapshot
  // that was never loaded. Saves never overlap: a later save writes the newer state.
  void save(const std::string& snapshot_path);

 private:
  struct LoadedClient {
    std::shared_mutex mutex;
    ClientState state;
  };
  struct OpenVault {
    SecretBytes key;
    VaultState snapshot;
    std::map<ClientId, std::shared_ptr<LoadedClient>> loaded;
  };

  // Callers hold mutex_.
  OpenVault& open_vault(const std::string& snapshot_path);
  std::shared_ptr<LoadedClient> loaded_client(const std::string& snapshot_path, std::string_view client);

  std::filesystem::path salt_path_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<OpenVault>> vaults_;
};

// The page's vault operations, kept apart from the page's own commands but
// served the same way (command_router.hpp): "plugin:vault|initialize",
// "|load_client", "|create_client", "|get_store_record", "|save_store_record",
// "|remove_store_record" and "|save", with their camelCase JSON arguments
// (snapshotPath, password, client, key, value), each run as a task. Bytes
// travel as arrays of numbers 0-255 (a key or client may also be given as
// text); get answers such an array or null, every other operation answers
// null.
extern const std::span<const CommandSpec> kVaultOperations;

// Their bodies over one vault, which must outlive the router they are given to.
CommandBodies vault_operation_bodies(VaultPlugin& vault);

}  // namespace tarnbeck::app::vault
