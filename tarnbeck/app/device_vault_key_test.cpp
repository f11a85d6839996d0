#include "tarnbeck/app/device_vault_key.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/app/app_test_support.hpp"

namespace tarnbeck::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarnbeck::testing::read_bytes;
using tarnbeck::testing::write_bytes;
using testing::AppFixture;
using testing::is_lower_hex;

const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpperKey = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";

// Names of the files in the data folder, and the bytes of each.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = e.is_regular_file() ? read_bytes(e.path()) : "<dir>";
  }
  return out;
}

struct VaultFixture : AppFixture {
  VaultFixture() : AppFixture(/*with_state=*/false) {}
  fs::path key = data_dir / "vault.key";
  fs::path snapshot = data_dir / "session.hold";

  CommandAnswer vault(const json& legacy = nullptr) {
    json args = json::object();
    if (!legacy.is_null()) args["legacySecret"] = legacy;
    return (*this)("device_vault_config", args.dump());
  }
  // The answer's password; fails the test when the call failed.
  std::string password_of(const CommandAnswer& a) {
    EXPECT_TRUE(a.ok) << a.body;
    if (!a.ok) return "";
    const json v = json::parse(a.body);
    // The record's key order, and the snapshot's path even when none exists.
    EXPECT_EQ(a.body, R"({"snapshot_path":)" + json(snapshot.string()).dump() + R"(,"password":)" +
                          v["password"].dump() + "}");
    return v["password"];
  }
  // The names of the set-aside snapshots.
  std::vector<std::string> set_aside() {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : files_in(data_dir)) {
      if (name.starts_with("session.unreadable-")) out.push_back(name);
    }
    return out;
  }
};

TEST(DeviceVaultKey, AFirstCallMakesTheKeyAndLaterCallsReuseIt) {
  VaultFixture f;
  const std::string password = f.password_of(f.vault());
  EXPECT_TRUE(is_lower_hex(password, std::string(64, 'x'))) << password;
  // Two UUIDs v4 one after the other: version and variant digits in each half.
  for (std::size_t half : {0u, 32u}) {
    EXPECT_EQ(password[half + 12], '4');
    EXPECT_NE(std::string("89ab").find(password[half + 16]), std::string::npos);
  }
  EXPECT_EQ(read_bytes(f.key), password);
  struct stat st {};
  ASSERT_EQ(::stat(f.key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nothing else is left beside the key: no temporary file.
  const auto files = files_in(f.data_dir);
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"vault.key", password}}));

  // The same password again, whatever the legacy secret says, files untouched.
  EXPECT_EQ(f.password_of(f.vault()), password);
  EXPECT_EQ(f.password_of(f.vault(kKey)), password);
  EXPECT_EQ(files_in(f.data_dir), files);
}

TEST(DeviceVaultKey, AKeyFileIsReadTrimmedOrRefused) {
  struct Case {
    std::string content;
    std::optional<std::string> password;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {kKey + "\n", kKey},
      {" \t" + kUpperKey + "\r\n", kUpperKey},         // either case, kept as it is
      {"\u3000" + kKey + "\u00a0", kKey},              // Unicode white space too
      {kKey.substr(1), std::nullopt},                  // 63 digits
      {kKey + "0", std::nullopt},                      // 65 digits
      {"g" + kKey.substr(1), std::nullopt},            // a letter that is no digit
      {kKey.substr(0, 32) + " " + kKey.substr(33), std::nullopt},
      {"", std::nullopt},
      {"\xff" + kKey.substr(1), std::nullopt},         // no UTF-8 at all
      {kKey + std::string(8192, ' '), std::nullopt},   // far too long to be a key
  };
  for (const auto& c : cases) {
    VaultFixture f;
    write_bytes(f.key, c.content);
    write_bytes(f.snapshot, "sealed");
    // A usable legacy secret does not rescue a broken key file.
    const auto a = f.vault(kUpperKey);
    if (c.password) {
      EXPECT_EQ(f.password_of(a), *c.password) << c.content;
    } else {
      EXPECT_EQ(a, CommandAnswer::failure("Device vault key is invalid")) << c.content;
    }
    EXPECT_EQ(read_bytes(f.key), c.content);
    EXPECT_EQ(read_bytes(f.snapshot), "sealed");
    EXPECT_TRUE(f.set_aside().empty());
  }
}

TEST(DeviceVaultKey, AUsableLegacySecretBecomesTheKeyAndKeepsTheSnapshot) {
  VaultFixture f;
  write_bytes(f.snapshot, "sealed with the old secret");
  EXPECT_EQ(f.password_of(f.vault("  " + kUpperKey + "\n")), kUpperKey);
  EXPECT_EQ(read_bytes(f.key), kUpperKey);
  EXPECT_EQ(read_bytes(f.snapshot), "sealed with the old secret");
  EXPECT_TRUE(f.set_aside().empty());
}

TEST(DeviceVaultKey, WithoutKeyOrUsableSecretASnapshotIsSetAside) {
  for (const json& legacy : {json(nullptr), json(kKey.substr(1)), json(""), json(kKey + "g")}) {
    VaultFixture f;
    write_bytes(f.snapshot, "sealed, password lost");
    const std::string password = f.password_of(f.vault(legacy));
    EXPECT_NE(password, kKey.substr(1));
    EXPECT_EQ(read_bytes(f.key), password);
    // The answer still names session.hold, which the page will create anew.
    EXPECT_FALSE(fs::exists(f.snapshot));
    const auto aside = f.set_aside();
    ASSERT_EQ(aside.size(), 1u) << legacy;
    const std::string& name = aside[0];
    ASSERT_EQ(name.size(), std::string("session.unreadable-.hold").size() + 32) << name;
    EXPECT_TRUE(name.ends_with(".hold"));
    EXPECT_TRUE(is_lower_hex(name.substr(19, 32), std::string(32, 'x'))) << name;
    EXPECT_EQ(read_bytes(f.data_dir / name), "sealed, password lost");

    // Once: the key exists now, and the next call sets nothing aside.
    write_bytes(f.snapshot, "new vault");
    EXPECT_EQ(f.password_of(f.vault(legacy)), password);
    EXPECT_EQ(f.set_aside().size(), 1u);
  }
}

TEST(DeviceVaultKey, NoSnapshotAndNoSecretMakesAFreshKeyAndSetsNothingAside) {
  VaultFixture f;
  const std::string password = f.password_of(f.vault(kKey.substr(2)));
  EXPECT_EQ(read_bytes(f.key), password);
  EXPECT_TRUE(f.set_aside().empty());
}

// Something at the key path that cannot be read as a key says the password
// may not be lost: the call fails and the snapshot stays where it is.
TEST(DeviceVaultKey, AnUnreadableKeyPathFailsAndKeepsTheSnapshot) {
  VaultFixture f;
  fs::create_directories(f.key);
  write_bytes(f.snapshot, "sealed");
  EXPECT_EQ(f.vault(), CommandAnswer::failure("Is a directory (os error 21)"));
  EXPECT_EQ(read_bytes(f.snapshot), "sealed");
  EXPECT_TRUE(f.set_aside().empty());
}

TEST(DeviceVaultKey, TheDataFolderIsMadeOrItsAbsenceReported) {
  VaultFixture f;
  ASSERT_FALSE(fs::exists(f.data_dir));
  EXPECT_EQ(f.password_of(f.vault()).size(), 64u);
  EXPECT_TRUE(fs::is_directory(f.data_dir));

  CommandRouter router(testing::app_command_bodies(UserDirs{}));
  EXPECT_EQ(testing::call(router, "device_vault_config", "{}"), CommandAnswer::failure("unknown path"));
}

TEST(DeviceVaultKey, NewSecretsAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string s = new_device_secret();
    EXPECT_TRUE(is_lower_hex(s, std::string(64, 'x'))) << s;
    EXPECT_TRUE(seen.insert(s).second);
  }
}

}  // namespace
}  // namespace tarnbeck::app
