/*
 * Holds the open vaults in memory and serves them to the page. initialize builds an OpenVault,
 * deriving the key from the salt and password and reading the state from the snapshot, then
 * registers it under its snapshot path. Clients are then loaded from that state or created empty,
 * records are read and changed in the loaded client, and save copies the loaded clients back into
 * the state and seals it to disk. mutex_ guards the map of vaults and each vault's loaded map,
 * while each loaded client has its own shared mutex, taken after mutex_ is released except in
 * save. The second half turns the page's JSON arguments into guarded bytes and binds the seven
 * operations to these methods.
 */
#include "tarnbeck/app/vault/vault_plugin.hpp"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tarnbeck/app/vault/key_derivation.hpp"
#include "tarnbeck/app/vault/snapshot_file.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

namespace {

// Splits the time since the epoch into whole seconds and the remainder in nanoseconds, so 12.25 s
// gives {12, 250000000}.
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

// Everything up to the final insertion works on a private OpenVault, so a throw from salt
// handling, derivation or snapshot reading leaves vaults_ untouched.
void VaultPlugin::initialize(const std::string& snapshot_path, std::string_view password) {
  // The costly part (Argon2id, the snapshot's scrypt) runs unlocked, so that
  // other vaults' operations go on meanwhile.
  auto vault = std::make_unique<OpenVault>();
  Salt salt = read_or_create_salt(salt_path_, snapshot_path);
  vault->key = derive_snapshot_key(password, salt);
  // The salt is only needed for derivation, so its copy on the stack is wiped at once.
  sodium_memzero(salt.data(), salt.size());
  // A missing snapshot leaves the default state.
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

// Returns the shared pointer rather than a reference, so the client stays alive after mutex_ is
// released here, even if create_client, load_client or initialize replaces it meanwhile.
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
  // The client's state is copied out of the snapshot; a client of that name that is already loaded
  // is replaced, and its unsaved changes go with it.
  auto loaded = std::make_shared<LoadedClient>();
  loaded->state = it->second;
  vault.loaded[id] = std::move(loaded);
}

void VaultPlugin::create_client(const std::string& snapshot_path, std::string_view client) {
  ClientId id = client_id(client);
  // Built before taking mutex_, so the allocation and the clock read happen outside the lock.
  // Nothing checks the snapshot, so a saved client of that name is shadowed, and the next save
  // overwrites it.
  auto created = std::make_shared<LoadedClient>();
  created->state.store.created = now();
  std::lock_guard lock(mutex_);
  open_vault(snapshot_path).loaded[id] = std::move(created);
}

std::optional<SecretBytes> VaultPlugin::get_store_record(const std::string& snapshot_path,
                                                         std::string_view client, std::string_view key) {
  auto loaded = loaded_client(snapshot_path, client);
  // A shared lock lets reads of one client run together; the value is copied into a new guarded
  // buffer before the lock is dropped.
  std::shared_lock lock(loaded->mutex);
  auto it = loaded->state.store.records.find(SecretBytes(key));
  if (it == loaded->state.store.records.end()) return std::nullopt;
  return it->second.value;
}

void VaultPlugin::save_store_record(const std::string& snapshot_path, std::string_view client,
                                    std::string_view key, std::string_view value) {
  auto loaded = loaded_client(snapshot_path, client);
  // The record is built before locking, so its guarded allocations do not hold up the client's
  // readers.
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
  // Each loaded client is copied under its own shared lock, so a record write already in progress
  // finishes first; clients never loaded keep the state read from disk. These copies stay in
  // vault.snapshot even if the write below throws.
  for (const auto& [id, loaded] : vault.loaded) {
    std::shared_lock client_lock(loaded->mutex);
    vault.snapshot.clients[id] = loaded->state;
  }
  write_snapshot(snapshot_path, vault.snapshot, vault.key);
}

// ---------------------------------------------------------------------------
// The page's operations.

namespace {

// Bytes as the page sends them: an array of numbers 0-255.
struct PageBytes {
  SecretBytes bytes;
};
// A client's name or a record's key: such an array, or text standing for its
// UTF-8 bytes.
struct PageName {
  SecretBytes bytes;
};

}  // namespace
}  // namespace tarnbeck::app::vault

// Read by the router's argument reader like any other value. They go straight
// into guarded memory, never through a plain vector.
namespace tarnbeck::base::json {

namespace {

// Reserves one guarded byte per element up front, then reads each element with the uint8_t codec;
// anything but an array fails with the expected description.
app::vault::SecretBytes read_byte_array(const nlohmann::json& v, std::string_view expected) {
  if (!v.is_array()) fail_value_type(v, expected);
  app::vault::SecretBytes out;
  out.reserve(v.size());
  for (const auto& element : v) out.push_back(Codec<std::uint8_t>::read(element));
  return out;
}

}  // namespace

template <>
struct Codec<app::vault::PageBytes> {
  static app::vault::PageBytes read(const nlohmann::json& v) {
    return {read_byte_array(v, "an array of bytes")};
  }
};

template <>
struct Codec<app::vault::PageName> {
  static app::vault::PageName read(const nlohmann::json& v) {
    // A string is taken as its bytes unchanged, so "ab" gives 97, 98.
    if (v.is_string()) return {app::vault::SecretBytes(v.get_ref<const std::string&>())};
    return {read_byte_array(v, "a string or an array of bytes")};
  }
};

}  // namespace tarnbeck::base::json

namespace tarnbeck::app::vault {

namespace {

using A = ArgType;
// Bytes have a value reader of their own and are read as a record is.
constexpr std::array<CommandArg, 1> kPath{{{"snapshotPath", A::kText}}};
constexpr std::array<CommandArg, 2> kPathPassword{{{"snapshotPath", A::kText}, {"password", A::kText}}};
constexpr std::array<CommandArg, 2> kPathClient{{{"snapshotPath", A::kText}, {"client", A::kRecord}}};
constexpr std::array<CommandArg, 3> kPathClientKey{
    {{"snapshotPath", A::kText}, {"client", A::kRecord}, {"key", A::kRecord}}};
constexpr std::array<CommandArg, 4> kPathClientKeyValue{
    {{"snapshotPath", A::kText}, {"client", A::kRecord}, {"key", A::kRecord}, {"value", A::kRecord}}};

// Every operation is a task of its own: initialise derives keys with Argon2id
// and scrypt and save seals with scrypt, each a second or more, and the others
// may wait for the vault's lock meanwhile; none may hold up the window's
// thread.
constexpr auto kAsync = CommandMode::kAsync;
const std::array<CommandSpec, 7> kTable{{
    {"plugin:vault|initialize", kAsync, kPathPassword},
    {"plugin:vault|load_client", kAsync, kPathClient},
    {"plugin:vault|create_client", kAsync, kPathClient},
    {"plugin:vault|get_store_record", kAsync, kPathClientKey},
    {"plugin:vault|save_store_record", kAsync, kPathClientKeyValue},
    {"plugin:vault|remove_store_record", kAsync, kPathClientKey},
    {"plugin:vault|save", kAsync, kPath},
}};

// Each byte becomes one JSON number 0-255, the same form the page sends.
nlohmann::json byte_array(const SecretBytes& bytes) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < bytes.size(); ++i) out.push_back(bytes.data()[i]);
  return out;
}

}  // namespace

const std::span<const CommandSpec> kVaultOperations{kTable};

CommandBodies vault_operation_bodies(VaultPlugin& vault) {
  CommandBodies bodies(kVaultOperations);
  bodies.add("plugin:vault|initialize", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    std::string password = call.text("password");
    // This guard's destructor zeroes the password copy on every way out of the body, including a
    // throw from initialize.
    struct Wipe {
      std::string& text;
      ~Wipe() { sodium_memzero(text.data(), text.size()); }
    } wipe{password};
    vault.initialize(path, password);
    return answer_null();
  });
  bodies.add("plugin:vault|load_client", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    vault.load_client(path, call.record<PageName>("client").bytes.view());
    return answer_null();
  });
  bodies.add("plugin:vault|create_client", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    vault.create_client(path, call.record<PageName>("client").bytes.view());
    return answer_null();
  });
  bodies.add("plugin:vault|get_store_record", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    // The client and key are read into guarded memory and passed on as views, which stay valid
    // while these locals live.
    PageName client = call.record<PageName>("client");
    PageName key = call.record<PageName>("key");
    std::optional<SecretBytes> value = vault.get_store_record(path, client.bytes.view(), key.bytes.view());
    // A missing record answers null; a found one answers its bytes as an array.
    return value ? answer(byte_array(*value)) : answer_null();
  });
  bodies.add("plugin:vault|save_store_record", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    PageName client = call.record<PageName>("client");
    PageName key = call.record<PageName>("key");
    PageBytes value = call.record<PageBytes>("value");
    vault.save_store_record(path, client.bytes.view(), key.bytes.view(), value.bytes.view());
    return answer_null();
  });
  bodies.add("plugin:vault|remove_store_record", [&vault](CommandCall& call) {
    std::string path = call.text("snapshotPath");
    PageName client = call.record<PageName>("client");
    PageName key = call.record<PageName>("key");
    vault.remove_store_record(path, client.bytes.view(), key.bytes.view());
    return answer_null();
  });
  bodies.add("plugin:vault|save", [&vault](CommandCall& call) {
    // save holds the plugin lock through the whole sealing, so operations on every vault wait for
    // it.
    vault.save(call.text("snapshotPath"));
    return answer_null();
  });
  return bodies;
}

}  // namespace tarnbeck::app::vault
