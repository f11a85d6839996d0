/*
 * Tests the vault plugin through the same command router the page uses, against a temporary folder
 * that holds a salt file and a snapshot file. The VaultFiles fixture fills in snapshotPath, throws
 * on failed answers or hands back their text, and opens a vault the way the page does: initialize
 * with the password, then load the client or create it. Tests save, then start a fresh VaultPlugin
 * on the same salt and compare records. They can also read or write the snapshot directly with
 * key(), which derives the key again from the salt file. The fixture's ScopedScrypt is checked
 * through calls() where the work factor matters.
 */
#include "tarnbeck/app/vault/vault_plugin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tarnbeck/app/app_test_support.hpp"
#include "tarnbeck/app/vault/age.hpp"
#include "tarnbeck/app/vault/age_test_support.hpp"
#include "tarnbeck/app/vault/key_derivation.hpp"
#include "tarnbeck/app/vault/lz4_block.hpp"
#include "tarnbeck/app/vault/snapshot_file.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::vault {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnbeck::testing::read_bytes;
using tarnbeck::testing::TempDir;
using tarnbeck::testing::write_bytes;
using testing::ScopedScrypt;

// Every initialize and every key() uses this password, so a snapshot saved by one VaultPlugin
// opens in the next.
const std::string kPassword = "0fd88d69c86408e4fc5af9025f1508c5" "9e7d52a99ac1d9ec1d941d4c5222697b";
const std::string kClient = "tarnbeck-client";

// One page call through the vault's operations, as the bridge makes it.
CommandAnswer page_call(VaultPlugin& vault, const std::string& name, const json& args) {
  // A new router is built from the vault's operation bodies on each call; the state lives in the
  // VaultPlugin, so records persist from one call to the next.
  CommandRouter router(vault_operation_bodies(vault));
  return tarnbeck::app::testing::call(router, name, args.dump());
}

// The text a failing call answers with, or "" when it succeeds.
std::string failure_text(VaultPlugin& vault, const std::string& name, const json& args) {
  CommandAnswer a = page_call(vault, name, args);
  return a.ok ? "" : a.body;
}

// Byte strings travel as JSON arrays of numbers 0 to 255. Reading each char as unsigned keeps
// bytes above 127 positive: the UTF-8 bytes of "é" give [195, 169], not negative numbers.
json bytes_json(std::string_view text) {
  json out = json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// A data folder with the vault's files and the page's calls on them.
class VaultFiles : public ::testing::Test {
 protected:
  json call(VaultPlugin& vault, const std::string& op, json args) {
    // Calls aim at the fixture's snapshot unless the args name one. Because the path is read at
    // call time, a test that reassigns snapshot before its first call moves every later call.
    if (!args.contains("snapshotPath")) args["snapshotPath"] = snapshot.string();
    CommandAnswer a = page_call(vault, "plugin:vault|" + op, args);
    // A failing answer throws with the vault's own text, so an unexpected failure stops the test
    // with that message.
    if (!a.ok) throw Error(a.body);
    return json::parse(a.body);
  }
  std::string failure(VaultPlugin& vault, const std::string& op, json args) {
    if (!args.contains("snapshotPath")) args["snapshotPath"] = snapshot.string();
    return failure_text(vault, "plugin:vault|" + op, args);
  }
  // What the page does at start: open, then load its client or make it.
  void open(VaultPlugin& vault) {
    call(vault, "initialize", {{"password", kPassword}});
    // load_client fails when the snapshot holds no data for the client, as on a first start. Only
    // then is the client created, so a client already in the snapshot is loaded rather than made
    // anew.
    if (!failure(vault, "load_client", {{"client", kClient}}).empty()) {
      call(vault, "create_client", {{"client", kClient}});
    }
  }
  void put(VaultPlugin& vault, const std::string& key, const std::string& value) {
    call(vault, "save_store_record", {{"client", kClient}, {"key", bytes_json(key)}, {"value", bytes_json(value)}});
  }
  json get(VaultPlugin& vault, const std::string& key) {
    return call(vault, "get_store_record", {{"client", kClient}, {"key", bytes_json(key)}});
  }
  // Derives the snapshot key outside the plugin, from kPassword and the salt file's bytes. The
  // salt file must already hold as many bytes as Salt; tests that write it always write 32.
  SecretBytes key() {
    std::string salt_bytes = read_bytes(salt);
    Salt s;
    std::copy(salt_bytes.begin(), salt_bytes.end(), s.begin());
    return derive_snapshot_key(kPassword, s);
  }

  // Held for the whole fixture; tests call reset() or calls() on it to see which work factors
  // reached scrypt.
  ScopedScrypt scrypt{10};
  TempDir dir;
  // Both files sit in the fresh temporary folder. A test may point snapshot elsewhere before its
  // first call.
  fs::path salt = dir.path() / "vault.salt";
  fs::path snapshot = dir.path() / "session.hold";
};

TEST_F(VaultFiles, RecordsSurviveARestartByteForByte) {
  const std::string session = R"({"base_url":"https://cloud.example/","credentials":{"access_token":"a"}})";
  // The config carries a two-byte UTF-8 character to show that bytes above 127 come back
  // unchanged.
  const std::string config = std::string("{\"model\":\"m\",\"odd\":\"\xc3\xa9\"}");
  {
    VaultPlugin vault(salt);
    call(vault, "initialize", {{"password", kPassword}});
    // A fresh folder has no snapshot, so the client must not load before it is created.
    EXPECT_NE(failure(vault, "load_client", {{"client", kClient}}), "");
    call(vault, "create_client", {{"client", kClient}});
    put(vault, "cloud-session", session);
    put(vault, "local-model-config", config);
    put(vault, "scratch", "gone before the save");
    // The key is given here as text while put gave it as bytes. The later null from get shows that
    // both forms name the same record.
    EXPECT_EQ(call(vault, "remove_store_record", {{"client", kClient}, {"key", "scratch"}}), nullptr);
    // Removing what is not there is no error.
    EXPECT_EQ(call(vault, "remove_store_record", {{"client", kClient}, {"key", "scratch"}}), nullptr);
    EXPECT_EQ(call(vault, "save", json::object()), nullptr);
  }
  // The salt file is made with 32 bytes, readable and writable by its owner only.
  EXPECT_EQ(read_bytes(salt).size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(salt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // These seven bytes are the magic and version header that the unreadable-snapshot test later
  // tampers with.
  EXPECT_EQ(read_bytes(snapshot).substr(0, 7), std::string("PARTI\x03\x00", 7));

  VaultPlugin restarted(salt);
  open(restarted);
  EXPECT_EQ(get(restarted, "cloud-session"), bytes_json(session));
  EXPECT_EQ(get(restarted, "local-model-config"), bytes_json(config));
  EXPECT_EQ(get(restarted, "scratch"), nullptr);
  // The store keeps its creation time through later saves.
  auto first = read_snapshot(snapshot, key());
  call(restarted, "save", json::object());
  auto second = read_snapshot(snapshot, key());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->clients.at(client_id(kClient)).store.created, first->clients.at(client_id(kClient)).store.created);
}

// Every way a snapshot can be unreadable fails initialise with its own text,
// leaves the file as it was, and leaves the vault opened earlier for that
// path working as before.
TEST_F(VaultFiles, UnreadableSnapshotsFailInitialiseAndChangeNothing) {
  VaultPlugin writer(salt);
  open(writer);
  put(writer, "cloud-session", "{}");
  call(writer, "save", json::object());
  // The good files are captured once, and each damaged case below is built from them.
  const std::string good = read_bytes(snapshot);
  const std::string good_salt = read_bytes(salt);
  const SecretBytes snapshot_key = key();
  // Seals any bytes with the real key, so decryption succeeds and the failure comes from
  // decompressing or decoding what was sealed.
  auto sealed = [&](std::string_view compressed) {
    return std::string("PARTI\x03\x00", 7) + age::encrypt_with_passphrase(compressed, snapshot_key.view());
  };
  // Replaces the first occurrence of from. The work-factor cases use it to rewrite the " 10\n"
  // that the good snapshot's header carries.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  std::string other_salt = good_salt;
  // Flipping one bit of the salt derives another key, so decryption fails with the age failure
  // text.
  other_salt[0] ^= 1;
  std::string old_version = good;
  // Byte 5 follows the five magic bytes "PARTI"; setting it to 2 gives the "found 2" error.
  old_version[5] = 2;
  struct Case {
    const char* name;
    std::string snapshot;
    std::string salt;
    std::string error;
  };
  const std::string kAge(age::kFailure);
  const std::vector<Case> cases = {
      {"one salt byte changed", good, other_salt, kAge},
      {"172 bytes", good.substr(0, 172), good_salt, "is not a snapshot"},
      {"173 bytes with magic and version", good.substr(0, 173), good_salt, kAge},
      {"no magic", "PARTY" + good.substr(5), good_salt, "is not a snapshot"},
      {"version 2", old_version, good_salt, "unsupported version: expected 3, found 2"},
      {"work factor 24", replaced(" 10\n", " 24\n"), good_salt, kAge},
      {"block cut short", sealed(std::string("\x11\x61\x01", 3)), good_salt, "Unexpected End"},
      {"match before the start", sealed(std::string("\x11\x61\x02\x00\x00", 5)), good_salt, "Invalid Duplicate"},
      {"state that cannot be decoded", sealed(lz4_compress_block(std::string(9, '\xff')).view()), good_salt,
       "the vault state cannot be decoded"},
  };
  // This vault is opened on the good files before the loop. After every failed initialize it must
  // still return the record it loaded.
  VaultPlugin vault(salt);
  open(vault);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(snapshot, c.snapshot);
    write_bytes(salt, c.salt);
    // Clears the recorded scrypt calls, so the check for work factor 24 sees only this round's
    // initialize.
    scrypt.reset();
    std::string error = failure(vault, "initialize", {{"password", kPassword}});
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(read_bytes(snapshot), c.snapshot);
    EXPECT_EQ(read_bytes(salt), c.salt);
    EXPECT_EQ(get(vault, "cloud-session"), bytes_json("{}"));
    if (std::string(c.name) == "work factor 24") {
      // Work factor 24 is refused before any key is derived.
      EXPECT_TRUE(scrypt.calls().empty());
    }
  }
  // 23 is the highest work factor read: it gets as far as scrypt.
  write_bytes(snapshot, replaced(" 10\n", " 23\n"));
  write_bytes(salt, good_salt);
  // This scrypt throws instead of deriving. Initialize then fails with its text, and calls() shows
  // that 23 was the factor requested.
  ScopedScrypt stop(10, [](int) -> void { throw std::runtime_error("stopped at scrypt"); });
  EXPECT_EQ(failure(vault, "initialize", {{"password", kPassword}}), "stopped at scrypt");
  EXPECT_EQ(stop.calls(), std::vector<int>{23});
}

TEST_F(VaultFiles, ForeignClientsAreWrittenBackUnchanged) {
  // A snapshot another program wrote: a second client with vault keys, a
  // vault, records with an expiry and scan times.
  VaultState foreign;
  // The other client's vault keys, vault and store times are all set, so each field must survive
  // the vault's load and save.
  ClientState& other = foreign.clients[client_id("other-client")];
  other.vault_keys.emplace_back(client_id("v"), SecretBytes(std::string(32, '\x05')));
  other.vaults.emplace_back(client_id("v"), ByteStringPairs{});
  other.vaults.back().second.emplace_back(SecretBytes("vault-record"), SecretBytes(std::string("\0\xff", 2)));
  other.store.records[SecretBytes("kept")] = {SecretBytes("as it was"), Timestamp{1800000000, 1}};
  other.store.scan_interval = Timestamp{30, 0};
  other.store.created = {1600000000, 42};
  other.store.last_scan = Timestamp{1600000100, 0};
  ClientState& ours = foreign.clients[client_id(kClient)];
  ours.store.created = {1700000000, 5};
  ours.store.records[SecretBytes("cloud-session")] = {SecretBytes("old"), std::nullopt};
  // A fixed 32-byte salt is written first, so key() and the VaultPlugin below derive the same key.
  write_bytes(salt, std::string(32, '\x2a'));
  write_snapshot(snapshot, foreign, key());

  VaultPlugin vault(salt);
  open(vault);
  EXPECT_EQ(get(vault, "cloud-session"), bytes_json("old"));
  put(vault, "cloud-session", "new");
  call(vault, "save", json::object());

  auto written = read_snapshot(snapshot, key());
  ASSERT_TRUE(written);
  // The whole ClientState compares equal, including the order of vault keys and vaults and every
  // optional time.
  EXPECT_EQ(written->clients.at(client_id("other-client")), other);
  EXPECT_EQ(written->clients.at(client_id(kClient)).store.records.at(SecretBytes("cloud-session")).value.view(), "new");
  // The creation time comes from the foreign snapshot, not from the time of this save.
  EXPECT_EQ(written->clients.at(client_id(kClient)).store.created, (Timestamp{1700000000, 5}));
}

TEST_F(VaultFiles, SaveMakesTheMissingFolder) {
  // Reassigned before any call, so every call below uses the nested path and the save must create
  // nested/deeper.
  snapshot = dir.path() / "nested" / "deeper" / "session.hold";
  VaultPlugin vault(salt);
  open(vault);
  put(vault, "k", "v");
  call(vault, "save", json::object());
  VaultPlugin restarted(salt);
  open(restarted);
  EXPECT_EQ(get(restarted, "k"), bytes_json("v"));
}

TEST_F(VaultFiles, FailedSaveKeepsTheOldSnapshot) {
  VaultPlugin vault(salt);
  open(vault);
  put(vault, "k", "old");
  call(vault, "save", json::object());
  const std::string old_snapshot = read_bytes(snapshot);

  // The rename cannot replace a folder that holds something.
  fs::path aside = dir.path() / "kept.hold";
  // The good snapshot is moved aside and a folder with a file in it takes its path, so the save's
  // final step cannot land.
  fs::rename(snapshot, aside);
  write_bytes(snapshot / "occupied", "x");
  put(vault, "k", "new");
  std::string error = failure(vault, "save", json::object());
  EXPECT_NE(error.find("Could not write snapshot file"), std::string::npos) << error;
  // The failed save leaves the folder and its contents as they were.
  EXPECT_EQ(read_bytes(snapshot / "occupied"), "x");
  fs::remove_all(snapshot);
  fs::rename(aside, snapshot);
  EXPECT_EQ(read_bytes(snapshot), old_snapshot);

  // A restart on the restored file sees "old", so the failed save's "new" reached no snapshot.
  VaultPlugin restarted(salt);
  open(restarted);
  EXPECT_EQ(get(restarted, "k"), bytes_json("old"));
}

TEST_F(VaultFiles, FolderThatCannotBeMadeFailsTheSave) {
  // A plain file stands where a parent folder is needed, so creating the folder fails.
  write_bytes(dir.path() / "file", "a file, not a folder");
  snapshot = dir.path() / "file" / "session.hold";
  VaultPlugin vault(salt);
  open(vault);
  std::string error = failure(vault, "save", json::object());
  EXPECT_NE(error.find("Could not create snapshot file"), std::string::npos) << error;
}

// Without its salt a snapshot can never be opened again: it is moved aside
// (not overwritten at the next save), and the vault starts empty.
TEST_F(VaultFiles, LostSaltSetsTheSnapshotAside) {
  {
    VaultPlugin vault(salt);
    open(vault);
    put(vault, "k", "sealed under the lost salt");
    call(vault, "save", json::object());
  }
  const std::string lost = read_bytes(snapshot);
  // Without the salt, the existing snapshot can no longer be decrypted.
  fs::remove(salt);

  VaultPlugin vault(salt);
  call(vault, "initialize", {{"password", kPassword}});
  // The vault opens empty rather than failing initialize.
  EXPECT_NE(failure(vault, "load_client", {{"client", kClient}}), "");
  EXPECT_FALSE(fs::exists(snapshot));
  // A new 32-byte salt is written for the empty vault.
  EXPECT_EQ(read_bytes(salt).size(), 32u);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.rfind("session.unreadable-", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  std::string name = aside[0].filename().string();
  // The name is "session.unreadable-" (19 chars), then 32 chars, then ".hold": 56 in all.
  EXPECT_EQ(name.size(), std::string("session.unreadable-").size() + 32 + std::string(".hold").size());
  // Scanning from index 19, the first char that is not lowercase hex must be the "." of ".hold",
  // which sits at size minus 5.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 19), name.size() - 5) << name;
  EXPECT_EQ(read_bytes(aside[0]), lost);
}

TEST_F(VaultFiles, ASaltFileOfTheWrongSizeIsNeverReplaced) {
  // Sizes 31, 33 and 0 each fail.
  for (const std::string& bad : {std::string(31, 'x'), std::string(33, 'x'), std::string()}) {
    SCOPED_TRACE(bad.size());
    write_bytes(salt, bad);
    VaultPlugin vault(salt);
    std::string error = failure(vault, "initialize", {{"password", kPassword}});
    EXPECT_NE(error.find("instead of 32"), std::string::npos) << error;
    EXPECT_EQ(read_bytes(salt), bad);
    // A failed initialize leaves the vault unopened, so client calls fail too.
    EXPECT_NE(failure(vault, "create_client", {{"client", kClient}}), "");
  }
}

TEST_F(VaultFiles, CommandArgumentsAndStateAreChecked) {
  VaultPlugin vault(salt);
  const std::string path = snapshot.string();
  struct Case {
    const char* name;
    std::string command;
    json args;
    std::string error;
  };
  // These cases go through failure_text directly, so args stay exactly as written, including the
  // missing snapshotPath.
  const std::vector<Case> before_open = {
      {"unknown operation", "plugin:vault|remove_secret", json::object(),
       "Command plugin:vault|remove_secret not found"},
      // The page's own commands are no vault operations.
      {"a page command", "local_workspaces", json::object(), "Command local_workspaces not found"},
      {"missing path", "plugin:vault|initialize", {{"password", kPassword}},
       "invalid args `snapshotPath` for command `plugin:vault|initialize`: command plugin:vault|initialize "
       "missing required key snapshotPath"},
      {"password not text", "plugin:vault|initialize", {{"snapshotPath", path}, {"password", 5}},
       "invalid args `password` for command `plugin:vault|initialize`: invalid type: integer `5`, expected a "
       "string"},
      {"not open", "plugin:vault|create_client", {{"snapshotPath", path}, {"client", kClient}},
       "the vault '" + path + "' is not open; initialize it first"},
      {"save not open", "plugin:vault|save", {{"snapshotPath", path}},
       "the vault '" + path + "' is not open; initialize it first"},
  };
  for (const Case& c : before_open) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(vault, c.command, c.args), c.error);
  }
  call(vault, "initialize", {{"password", kPassword}});
  const std::string value_error = "invalid args `value` for command `plugin:vault|save_store_record`: ";
  const std::vector<Case> after_open = {
      {"client not loaded", "plugin:vault|get_store_record", {{"client", kClient}, {"key", "k"}},
       "the vault client 'tarnbeck-client' is not loaded; load or create it first"},
      {"no data for the client", "plugin:vault|load_client", {{"client", kClient}},
       "the vault snapshot holds no data for the client 'tarnbeck-client'"},
      {"byte above 255", "plugin:vault|save_store_record", {{"client", kClient}, {"key", "k"}, {"value", {1, 256}}},
       value_error + "invalid value: integer `256`, expected u8"},
      {"negative byte", "plugin:vault|save_store_record", {{"client", kClient}, {"key", "k"}, {"value", {-1}}},
       value_error + "invalid value: integer `-1`, expected u8"},
      {"value as text", "plugin:vault|save_store_record", {{"client", kClient}, {"key", "k"}, {"value", "v"}},
       value_error + "invalid type: string \"v\", expected an array of bytes"},
      {"fractional byte", "plugin:vault|save_store_record", {{"client", kClient}, {"key", "k"}, {"value", {1.5}}},
       value_error + "invalid type: floating point `1.5`, expected u8"},
      {"key as an object", "plugin:vault|get_store_record", {{"client", kClient}, {"key", json::object()}},
       "invalid args `key` for command `plugin:vault|get_store_record`: invalid type: map, expected a string or "
       "an array of bytes"},
  };
  // Each case gets the path added, so only the named argument or state is at fault.
  for (const Case& c : after_open) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["snapshotPath"] = path;
    EXPECT_EQ(failure_text(vault, c.command, args), c.error);
  }
  // A name given as bytes is the same client as the text.
  call(vault, "create_client", {{"client", bytes_json(kClient)}});
  put(vault, "k", "v");
  EXPECT_EQ(get(vault, "k"), bytes_json("v"));
  // An absent key answers null, not an error.
  EXPECT_EQ(call(vault, "get_store_record", {{"client", kClient}, {"key", bytes_json("absent")}}), nullptr);
}

// The empty name (as text or as no bytes) names a client like any other.
TEST_F(VaultFiles, AnEmptyClientNameIsANameLikeAnyOther) {
  VaultPlugin vault(salt);
  call(vault, "initialize", {{"password", kPassword}});
  // Both empty text and an empty byte array are tried, and both give the same errors.
  for (const json& empty : {json(""), json::array()}) {
    SCOPED_TRACE(empty.dump());
    EXPECT_EQ(failure(vault, "get_store_record", {{"client", empty}, {"key", "k"}}),
              "the vault client '' is not loaded; load or create it first");
    EXPECT_EQ(failure(vault, "load_client", {{"client", empty}}),
              "the vault snapshot holds no data for the client ''");
  }
  call(vault, "create_client", {{"client", ""}});
  // The client created as "" is addressed here as an empty array.
  call(vault, "save_store_record", {{"client", json::array()}, {"key", "k"}, {"value", bytes_json("v")}});
  call(vault, "save", json::object());

  VaultPlugin restarted(salt);
  call(restarted, "initialize", {{"password", kPassword}});
  call(restarted, "load_client", {{"client", json::array()}});
  EXPECT_EQ(call(restarted, "get_store_record", {{"client", ""}, {"key", "k"}}), bytes_json("v"));
  EXPECT_EQ(failure(restarted, "load_client", {{"client", kClient}}),
            "the vault snapshot holds no data for the client 'tarnbeck-client'");
}

// Record operations from many threads while saves run: every save writes a
// consistent state, and the last one holds every record.
TEST_F(VaultFiles, RecordsAndSavesFromManyThreads) {
  VaultPlugin vault(salt);
  open(vault);
  std::vector<std::thread> threads;
  // Four threads each put five records and save after records 0, 2 and 4, so up to twelve saves
  // overlap with puts.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        put(vault, "t" + std::to_string(t) + "-" + std::to_string(i), std::string(100, static_cast<char>('a' + t)));
        if (i % 2 == 0) call(vault, "save", json::object());
      }
    });
  }
  for (auto& th : threads) th.join();
  // The saves inside the threads may run before some later puts, so this last save after the joins
  // must hold all 20 records.
  call(vault, "save", json::object());
  VaultPlugin restarted(salt);
  open(restarted);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(get(restarted, "t" + std::to_string(t) + "-" + std::to_string(i)),
                bytes_json(std::string(100, static_cast<char>('a' + t))));
    }
  }
}

}  // namespace
}  // namespace tarnbeck::app::vault
