#include "tarnbeck/app/vault/vault_state.hpp"

#include <gtest/gtest.h>

#include "tarnbeck/app/vault/age_test_support.hpp"
#include "tarnbeck/app/vault/key_derivation.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::vault {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string id_hex(const ClientId& id) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

TEST(VaultKeys, KnownAnswers) {
  // Argon2id over all 32 salt bytes (a hash that used only 16 would differ).
  std::string password;
  for (int i = 0; i < 4; ++i) password += "0123456789abcdef";
  Salt salt;
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(to_hex(derive_snapshot_key(password, salt).view()),
            "329e684e56fc42f6d60e7a53d572c439725f2245c7bcd7244d811a9f26133614");
  // The password is its text's bytes: not case-folded, not hex-decoded.
  std::string upper = password;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(derive_snapshot_key(upper, salt), derive_snapshot_key(password, salt));

  // A 15-byte name as the HMAC key (the library's one-shot call would want 32).
  EXPECT_EQ(id_hex(client_id("tarnbeck-client")), "440ec0739933a75c8087fcc75ce369a19d248a0741db2e82");
  // The empty name keys the HMAC with zero bytes.
  EXPECT_EQ(id_hex(client_id("")), "b936cee86c9f87aa5d3c6f2e84cb5a4239a5fe50480a6ec6");
}

TEST(VaultState, EncodesTheApplicationsClientByteForByte) {
  VaultState state;
  ClientState& client = state.clients[client_id("tarnbeck-client")];
  client.store.created = {1700000000, 5};
  client.store.records[SecretBytes("k")] = StoreRecord{SecretBytes("v"), std::nullopt};
  const std::string expected = from_hex(
      "0100000000000000"                                   // one client
      "440ec0739933a75c8087fcc75ce369a19d248a0741db2e82"   // its id
      "0000000000000000"                                   // no vault keys
      "0000000000000000"                                   // no vaults
      "0100000000000000"                                   // one record
      "0100000000000000" "6b"                              // key "k"
      "0100000000000000" "76"                              // value "v"
      "00"                                                 // no expiry
      "00"                                                 // no scan interval
      "00f1536500000000" "05000000"                        // created 1700000000 s, 5 ns
      "00");                                               // no last scan
  ASSERT_EQ(expected.size(), 89u);
  EXPECT_EQ(to_hex(encode_state(state).view()), to_hex(expected));
  EXPECT_EQ(decode_state(expected), state);
  // Bytes after the state are no part of it.
  EXPECT_EQ(decode_state(expected + "trailing"), state);
}

// A second client with everything the application never writes itself.
VaultState foreign_state() {
  VaultState state;
  ClientState& ours = state.clients[client_id("tarnbeck-client")];
  ours.store.created = {1700000000, 5};
  ours.store.records[SecretBytes("cloud-session")] = {SecretBytes("{\"a\":1}"), std::nullopt};
  ClientState& other = state.clients[client_id("other-client")];
  other.vault_keys.emplace_back(client_id("vault-b"), SecretBytes(std::string(32, '\x07')));
  other.vault_keys.emplace_back(client_id("vault-a"), SecretBytes("short key"));
  ByteStringPairs records;
  records.emplace_back(SecretBytes("rec-2"), SecretBytes(std::string("\0\1\2", 3)));
  records.emplace_back(SecretBytes("rec-1"), SecretBytes(""));
  other.vaults.emplace_back(client_id("vault-b"), std::move(records));
  other.vaults.emplace_back(client_id("vault-a"), ByteStringPairs{});
  other.store.records[SecretBytes("expiring")] = {SecretBytes("x"), Timestamp{1800000000, 999999999}};
  other.store.records[SecretBytes("")] = {SecretBytes("empty key"), std::nullopt};
  other.store.scan_interval = Timestamp{60, 0};
  other.store.created = {1, 2};
  other.store.last_scan = Timestamp{1700000100, 7};
  return state;
}

TEST(VaultState, ForeignClientsRoundTripWhole) {
  VaultState state = foreign_state();
  SecretBytes bytes = encode_state(state);
  VaultState back = decode_state(bytes.view());
  EXPECT_EQ(back, state);
  // Vault keys and vaults keep the order they were read in.
  EXPECT_EQ(encode_state(back).view(), bytes.view());
}

// Hostile or damaged input is refused as invalid input before anything the
// size of a claimed length is allocated.
TEST(VaultState, DamagedStatesAreRefused) {
  const std::string good(encode_state(foreign_state()).view());
  for (size_t cut = 0; cut < good.size(); ++cut) {
    auto failure = tarnbeck::testing::failure_of([&] { decode_state(good.substr(0, cut)); });
    ASSERT_TRUE(failure.has_value()) << "cut at " << cut;
    ASSERT_EQ(failure->kind, ErrorKind::kInvalidInput) << failure->text;
  }
  const std::string max_u64 = from_hex("ffffffffffffffff");
  const std::string one_client_header = from_hex("0100000000000000") + std::string(24, '\0');
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"client count beyond the data", max_u64 + std::string(100, '\0')},
      {"vault key count beyond the data", one_client_header + max_u64 + std::string(100, '\0')},
      {"record key length beyond the data",
       one_client_header + std::string(16, '\0') + from_hex("0100000000000000") +
           from_hex("ffffffffffffff7f") + std::string(100, '\0')},
      {"optional tag of 2",
       one_client_header + std::string(24, '\0') + std::string(1, '\2') + std::string(40, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failure = tarnbeck::testing::failure_of([&] { decode_state(c.bytes); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, ErrorKind::kInvalidInput);
    EXPECT_NE(failure->text.find("the vault state cannot be decoded"), std::string::npos) << failure->text;
  }
}

}  // namespace
}  // namespace tarnbeck::app::vault
