#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnbeck/app/vault/secret_bytes.hpp"

// The decrypted content of a snapshot: every client of the vault with its
// vault keys, vault database and store of records, and its binary encoding.
namespace tarnbeck::app::vault {

// A client's (and a vault's) id: the first 24 bytes of HMAC-SHA-512 keyed
// with the client name's UTF-8 bytes over those same bytes. The same name
// gives the same id at every start, which is how a client finds its data.
using ClientId = std::array<uint8_t, 24>;
ClientId client_id(std::string_view name);

// A point in time (or a duration): seconds since the Unix epoch and nanoseconds.
struct Timestamp {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
  auto operator<=>(const Timestamp&) const = default;
};

struct StoreRecord {
  SecretBytes value;
  std::optional<Timestamp> expiry;
  bool operator==(const StoreRecord&) const = default;
};

struct Store {
  std::map<SecretBytes, StoreRecord> records;
  std::optional<Timestamp> scan_interval;
  Timestamp created;
  std::optional<Timestamp> last_scan;
  bool operator==(const Store&) const = default;
};

// This application writes no vault keys and no vaults; other clients may, and
// theirs are kept exactly as read and written back in the same order.
using ByteStringPairs = std::vector<std::pair<SecretBytes, SecretBytes>>;
struct ClientState {
  std::vector<std::pair<ClientId, SecretBytes>> vault_keys;
  std::vector<std::pair<ClientId, ByteStringPairs>> vaults;
  Store store;
  bool operator==(const ClientState&) const = default;
};

struct VaultState {
  std::map<ClientId, ClientState> clients;
  bool operator==(const VaultState&) const = default;
};

// The encoding: fixed-width little-endian integers, byte strings as a u64
// length and the bytes, optionals as a tag byte 0/1 and the value. A vault's
// records are a u64 count and per record a key and a value byte string.
SecretBytes encode_state(const VaultState& state);

// Reads what encode_state writes, in any order of clients and entries; bytes
// after the state are ignored. Every length and count is checked against the
// input left before anything is allocated, so a damaged state is an invalid
// input error and never a huge allocation.
VaultState decode_state(std::string_view bytes);

}  // namespace tarnbeck::app::vault
