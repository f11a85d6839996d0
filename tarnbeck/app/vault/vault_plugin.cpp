#include "tarnbeck/app/vault/vault_plugin.hpp"

#include <sodium.h>

#include <chrono>

#include "tarnbeck/app/vault/key_derivation.hpp"
#include "tarnbeck/app/vault/snapshot_file.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

namespace {

Timestamp now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return {static_cast<uint64_t>(seconds.count()), static_cast<uint32_t>(nanos.count())};
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

VaultPlugin::VaultPlugin(std::filesystem::path salt_path) : salt_path_(std::move(salt_path)) {}

VaultPlugin::~VaultPlugin() = default;

void VaultPlugin::initialize(const std::string& snapshot_path, std::string_view password) {
  // The costly part (Argon2id, the snapshot's scrypt) runs unlocked, so that
  // other vaults' operations go on meanwhile.
  auto vault = std::make_unique<OpenVault>();
  Salt salt = read_or_create_salt(salt_path_, snapshot_path);
  vault->key = derive_snapshot_key(password, salt);
  sodium_memzero(salt.data(), salt.size());
  if (auto state = read_snapshot(snapshot_path, vault->key)) vault->snapshot = std::move(*state);
  std::lock_guard lock(mutex_);
  vaults_[snapshot_path] = std::move(vault);
}

VaultPlugin::OpenVault& VaultPlugin::open_vault(const std::string& snapshot_path) {
  auto it = vaults_.find(snapshot_path);
  if (it == vaults_.end()) {
    throw Error("the vault " + in_quotes(snapshot_path) + " is not open; initialize it first",
                ErrorKind::kNotFound);
  }
  return *it->second;
}

std::shared_ptr<VaultPlugin::LoadedClient> VaultPlugin::loaded_client(const std::string& snapshot_path,
                                                                      std::string_view client) {
  std::lock_guard lock(mutex_);
  OpenVault& vault = open_vault(snapshot_path);
  auto it = vault.loaded.find(client_id(client));
  if (it == vault.loaded.end()) {
    throw Error("the vault client " + in_quotes(client) + " is not loaded; load or create it first",
                ErrorKind::kNotFound);
  }
  return it->second;
}

void VaultPlugin::load_client(const std::string& snapshot_path, std::string_view client) {
  ClientId id = client_id(client);
  std::lock_guard lock(mutex_);
  OpenVault& vault = open_vault(snapshot_path);
  auto it = vault.snapshot.clients.find(id);
  if (it == vault.snapshot.clients.end()) {
    throw Error("the vault snapshot holds no data for the client " + in_quotes(client), ErrorKind::kNotFound);
  }
  auto loaded = std::make_shared<LoadedClient>();
  loaded->state = it->second;
  vault.loaded[id] = std::move(loaded);
}

void VaultPlugin::create_client(const std::string& snapshot_path, std::string_view client) {
  ClientId id = client_id(client);
  auto created = std::make_shared<LoadedClient>();
  created->state.store.created = now();
  std::lock_guard lock(mutex_);
  open_vault(snapshot_path).loaded[id] = std::move(created);
}

std::optional<SecretBytes> VaultPlugin::get_store_record(const std::string& snapshot_path,
                                                         std::string_view client, std::string_view key) {
  auto loaded = loaded_client(snapshot_path, client);
  std::shared_lock lock(loaded->mutex);
  auto it = loaded->state.store.records.find(SecretBytes(key));
  if (it == loaded->state.store.records.end()) return std::nullopt;
  return it->second.value;
}

void VaultPlugin::save_store_record(const std::string& snapshot_path, std::string_view client,
                                    std::string_view key, std::string_view value) {
  auto loaded = loaded_client(snapshot_path, client);
  StoreRecord record{SecretBytes(value), std::nullopt};
  std::unique_lock lock(loaded->mutex);
  loaded->state.store.records.insert_or_assign(SecretBytes(key), std::move(record));
}

void VaultPlugin::remove_store_record(const std::string& snapshot_path, std::string_view client,
                                      std::string_view key) {
  auto loaded = loaded_client(snapshot_path, client);
  std::unique_lock lock(loaded->mutex);
  loaded->state.store.records.erase(SecretBytes(key));
}

void VaultPlugin::save(const std::string& snapshot_path) {
  // Held throughout: two saves of one path must not race to the rename,
  // where the older state could land last.
  std::lock_guard lock(mutex_);
  OpenVault& vault = open_vault(snapshot_path);
  for (const auto& [id, loaded] : vault.loaded) {
    std::shared_lock client_lock(loaded->mutex);
    vault.snapshot.clients[id] = loaded->state;
  }
  write_snapshot(snapshot_path, vault.snapshot, vault.key);
}

// ---------------------------------------------------------------------------
// The command surface.

namespace {

constexpr std::string_view kPrefix = "plugin:vault|";

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  [[noreturn]] void invalid(std::string_view key, std::string_view why) const {
    throw Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " +
                    std::string(why),
                ErrorKind::kInvalidInput);
  }

  const nlohmann::json& field(std::string_view key) const {
    if (!args_.is_object()) invalid(key, "the arguments are not an object");
    auto it = args_.find(key);
    if (it == args_.end() || it->is_null()) invalid(key, "missing field `" + std::string(key) + "`");
    return *it;
  }

  std::string text(std::string_view key) const {
    const auto& value = field(key);
    if (!value.is_string()) invalid(key, "expected a string");
    return value.get<std::string>();
  }

  // An array of numbers 0-255, or (where text is allowed) a string's bytes.
  SecretBytes bytes(std::string_view key, bool text_allowed) const {
    const auto& value = field(key);
    if (text_allowed && value.is_string()) return SecretBytes(value.get_ref<const std::string&>());
    const char* expected = text_allowed ? "expected a string or an array of bytes (0-255)"
                                        : "expected an array of bytes (0-255)";
    if (!value.is_array()) invalid(key, expected);
    SecretBytes out;
    out.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_number_unsigned() || element.get<uint64_t>() > 255) invalid(key, expected);
      out.push_back(static_cast<uint8_t>(element.get<uint64_t>()));
    }
    return out;
  }

 private:
  std::string_view command_;
  const nlohmann::json& args_;
};

nlohmann::json byte_array(const SecretBytes& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes.data()[i]);
  return out;
}

}  // namespace

nlohmann::json vault_command(VaultPlugin& vault, std::string_view name, const nlohmann::json& args) {
  if (name.substr(0, kPrefix.size()) != kPrefix) {
    throw Error("Command " + std::string(name) + " not found", ErrorKind::kNotFound);
  }
  std::string_view op = name.substr(kPrefix.size());
  Args a(name, args);
  if (op == "initialize") {
    std::string path = a.text("snapshotPath");
    std::string password = a.text("password");
    vault.initialize(path, password);
    sodium_memzero(password.data(), password.size());
    return nullptr;
  }
  if (op == "save") {
    vault.save(a.text("snapshotPath"));
    return nullptr;
  }
  if (op == "load_client" || op == "create_client") {
    std::string path = a.text("snapshotPath");
    SecretBytes client = a.bytes("client", true);
    if (op == "load_client") {
      vault.load_client(path, client.view());
    } else {
      vault.create_client(path, client.view());
    }
    return nullptr;
  }
  if (op == "get_store_record" || op == "save_store_record" || op == "remove_store_record") {
    std::string path = a.text("snapshotPath");
    SecretBytes client = a.bytes("client", true);
    SecretBytes key = a.bytes("key", true);
    if (op == "get_store_record") {
      auto value = vault.get_store_record(path, client.view(), key.view());
      return value ? byte_array(*value) : nlohmann::json(nullptr);
    }
    if (op == "save_store_record") {
      SecretBytes value = a.bytes("value", false);
      vault.save_store_record(path, client.view(), key.view(), value.view());
    } else {
      vault.remove_store_record(path, client.view(), key.view());
    }
    return nullptr;
  }
  throw Error("Command " + std::string(name) + " not found", ErrorKind::kNotFound);
}

}  // namespace tarnbeck::app::vault
