/*
 * Turns a VaultState into the snapshot's plain byte layout and back, and derives client ids from
 * names. Writer appends fixed-width little-endian integers, length-prefixed byte strings and
 * tagged optionals to a caller-owned SecretBytes. Reader takes the same items off the front of a
 * string_view and calls damaged() when the data runs out, when a tag is not 0 or 1, or when a
 * length or count cannot fit in what is left. encode_state reserves an estimated size, then writes
 * clients in map order. decode_state reads the fields in exactly the order encode_state writes
 * them.
 */
#include "tarnbeck/app/vault/vault_state.hpp"

#include <sodium.h>

#include <string>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::app::vault {

namespace {

class Writer {
 public:
  explicit Writer(SecretBytes& out) : out_(out) {}
  void u32(uint32_t v) { fixed(v, 4); }
  void u64(uint64_t v) { fixed(v, 8); }
  void id(const ClientId& id) { out_.append(id.data(), id.size()); }
  void bytes(const SecretBytes& b) {
    u64(b.size());
    out_.append(b.data(), b.size());
  }
  void time(const Timestamp& t) {
    u64(t.seconds);
    u32(t.nanoseconds);
  }
  void optional_time(const std::optional<Timestamp>& t) {
    out_.push_back(t ? 1 : 0);
    if (t) time(*t);
  }

 private:
  void fixed(uint64_t v, int width) {
    uint8_t buf[8];
    // Byte i holds bits 8i to 8i+7, so u32(5) appends 05 00 00 00.
    for (int i = 0; i < width; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
    out_.append(buf, static_cast<size_t>(width));
  }
  SecretBytes& out_;
};

[[noreturn]] void damaged(const std::string& what) {
  throw Error("the vault state cannot be decoded: " + what, ErrorKind::kInvalidInput);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  uint32_t u32() { return static_cast<uint32_t>(fixed(4)); }
  uint64_t u64() { return fixed(8); }
  ClientId id() {
    ClientId out;
    const uint8_t* p = take(out.size(), "an id");
    std::copy(p, p + out.size(), out.begin());
    return out;
  }
  SecretBytes bytes() {
    uint64_t length = u64();
    // The check comes before the cast to size_t, so a huge 64-bit length cannot shrink, where
    // size_t is narrower, into a small length that take would accept.
    if (length > in_.size()) damaged("a byte string is longer than the data left");
    return SecretBytes(take(static_cast<size_t>(length), "a byte string"), static_cast<size_t>(length));
  }
  Timestamp time() {
    Timestamp t;
    t.seconds = u64();
    t.nanoseconds = u32();
    return t;
  }
  std::optional<Timestamp> optional_time() {
    uint8_t tag = *take(1, "an optional tag");
    if (tag == 0) return std::nullopt;
    if (tag != 1) damaged("an optional tag is neither 0 nor 1");
    return time();
  }
  // A count of entries that each take at least min_size bytes: more of them
  // than the input can hold is damage, found before anything is reserved.
  size_t count(size_t min_size, const char* what) {
    uint64_t n = u64();
    // Dividing, rather than multiplying n by min_size, cannot overflow. With 100 bytes left and a
    // minimum of 32, at most 3 entries pass.
    if (n > in_.size() / min_size) damaged(std::string("the count of ") + what + " exceeds the data left");
    return static_cast<size_t>(n);
  }

 private:
  const uint8_t* take(size_t n, const char* what) {
    if (n > in_.size()) damaged(std::string("the data ends inside ") + what);
    // The pointer is taken before remove_prefix, so it points at the n bytes just consumed.
    const auto* p = reinterpret_cast<const uint8_t*>(in_.data());
    in_.remove_prefix(n);
    return p;
  }
  uint64_t fixed(int width) {
    const uint8_t* p = take(static_cast<size_t>(width), "an integer");
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
  }
  std::string_view in_;
};

// Smallest encodings of the entries of each list, for the count checks.
constexpr size_t kMinClient = 24 + 8 + 8 + 8 + 1 + 12 + 1;
// An id followed by a u64, which is a key's length or a vault's record count.
constexpr size_t kMinIdEntry = 24 + 8;
constexpr size_t kMinPair = 8 + 8;
// A key length, a value length and an expiry tag.
constexpr size_t kMinRecord = 8 + 8 + 1;

}  // namespace

ClientId client_id(std::string_view name) {
  ensure_sodium();
  // The one-shot HMAC-SHA-512 of the library takes a key of exactly 32
  // bytes; the name is the key here, of any length, so the init form it is.
  crypto_auth_hmacsha512_state state;
  // An empty view may hold no pointer at all, which the library's functions
  // are declared never to take; zero bytes from any valid address key the
  // HMAC the same.
  static const uint8_t kNoBytes = 0;
  const auto* bytes = name.empty() ? &kNoBytes : reinterpret_cast<const uint8_t*>(name.data());
  crypto_auth_hmacsha512_init(&state, bytes, name.size());
  crypto_auth_hmacsha512_update(&state, bytes, name.size());
  uint8_t mac[crypto_auth_hmacsha512_BYTES];
  crypto_auth_hmacsha512_final(&state, mac);
  ClientId id;
  // The id is the first 24 of the 64 MAC bytes.
  std::copy(mac, mac + id.size(), id.begin());
  return id;
}

SecretBytes encode_state(const VaultState& state) {
  SecretBytes out;
  // The 8 covers the client count. Each store record adds 12, as if every expiry were present.
  size_t estimate = 8;
  for (const auto& [id, client] : state.clients) {
    estimate += kMinClient + client.vault_keys.size() * kMinIdEntry + client.vaults.size() * kMinIdEntry;
    for (const auto& [key, value] : client.vault_keys) estimate += value.size();
    for (const auto& [vid, records] : client.vaults) {
      for (const auto& [k, v] : records) estimate += kMinPair + k.size() + v.size();
    }
    for (const auto& [key, record] : client.store.records) {
      estimate += kMinRecord + 12 + key.size() + record.value.size();
    }
  }
  out.reserve(estimate);
  Writer w(out);
  // The map keeps clients ordered by id, so equal states encode to equal bytes.
  w.u64(state.clients.size());
  for (const auto& [id, client] : state.clients) {
    w.id(id);
    w.u64(client.vault_keys.size());
    for (const auto& [vault_id, key] : client.vault_keys) {
      w.id(vault_id);
      w.bytes(key);
    }
    w.u64(client.vaults.size());
    for (const auto& [vault_id, records] : client.vaults) {
      w.id(vault_id);
      w.u64(records.size());
      for (const auto& [key, value] : records) {
        w.bytes(key);
        w.bytes(value);
      }
    }
    w.u64(client.store.records.size());
    for (const auto& [key, record] : client.store.records) {
      w.bytes(key);
      w.bytes(record.value);
      w.optional_time(record.expiry);
    }
    w.optional_time(client.store.scan_interval);
    w.time(client.store.created);
    w.optional_time(client.store.last_scan);
  }
  return out;
}

VaultState decode_state(std::string_view bytes) {
  Reader r(bytes);
  VaultState state;
  size_t clients = r.count(kMinClient, "clients");
  for (size_t c = 0; c < clients; ++c) {
    ClientId id = r.id();
    ClientState client;
    size_t keys = r.count(kMinIdEntry, "vault keys");
    client.vault_keys.reserve(keys);
    for (size_t i = 0; i < keys; ++i) {
      ClientId vault_id = r.id();
      // The vault id is read into its own variable first, because the order in which function
      // arguments are evaluated is unspecified.
      client.vault_keys.emplace_back(vault_id, r.bytes());
    }
    size_t vaults = r.count(kMinIdEntry, "vaults");
    client.vaults.reserve(vaults);
    for (size_t i = 0; i < vaults; ++i) {
      ClientId vault_id = r.id();
      size_t records = r.count(kMinPair, "vault records");
      ByteStringPairs pairs;
      pairs.reserve(records);
      for (size_t j = 0; j < records; ++j) {
        // The key is read before the value for the same reason: argument order is unspecified.
        SecretBytes key = r.bytes();
        pairs.emplace_back(std::move(key), r.bytes());
      }
      client.vaults.emplace_back(vault_id, std::move(pairs));
    }
    // Store records go into a map, so nothing is reserved for them.
    size_t records = r.count(kMinRecord, "store records");
    for (size_t i = 0; i < records; ++i) {
      SecretBytes key = r.bytes();
      StoreRecord record;
      record.value = r.bytes();
      record.expiry = r.optional_time();
      // If a key repeats, insert_or_assign keeps the later record; a repeated client id at the end
      // of the loop also keeps the later client.
      client.store.records.insert_or_assign(std::move(key), std::move(record));
    }
    client.store.scan_interval = r.optional_time();
    client.store.created = r.time();
    client.store.last_scan = r.optional_time();
    state.clients.insert_or_assign(id, std::move(client));
  }
  return state;
}

}  // namespace tarnbeck::app::vault
