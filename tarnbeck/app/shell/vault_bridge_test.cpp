#include "tarnbeck/app/shell/vault_bridge.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/app/shell/bridge_dispatcher.hpp"
#include "tarnbeck/app/vault/age_test_support.hpp"
#include "tarnbeck/base/error.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::app::shell {
namespace {

namespace fs = std::filesystem;

// The shell as the setup hook sees it, its operations served by a real
// dispatcher; nothing here needs a window.
class FakeShell final : public ShellHandle {
 public:
  // There is no page to receive events, so every emit reports failure.
  bool emit(std::string_view, const std::vector<std::string>&) override { return false; }
  void add_operation(const std::string& plugin, const std::string& operation, PluginOperation fn) override {
    bridge.add_operation(plugin, operation, std::move(fn));
  }
  void on_close(std::function<void()>) override {}
  // Answers any command no registered operation claims, with a failure naming that command.
  BridgeDispatcher bridge{[](const std::string& name, nlohmann::json, CommandResolver reply) {
    reply(CommandAnswer::failure("Command " + name + " not found"));
  }};
};

// One page call's reply and the thread that gave it.
struct Reply {
  std::mutex mutex;
  std::condition_variable cv;
  bool given = false;
  nlohmann::json json;
  std::thread::id thread;

  void set(const std::string& text) {
    std::lock_guard lock(mutex);
    // Parsing happens under the lock, so a waiter that sees given also sees json and thread set.
    json = nlohmann::json::parse(text);
    thread = std::this_thread::get_id();
    given = true;
    cv.notify_all();
  }
  // A hang guard only.
  bool wait() {
    std::unique_lock lock(mutex);
    // Returns false only when 30 seconds pass unanswered; given then stays false.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return given; });
  }
};

// Does not wait. reply is captured by reference, so it must outlive the answer, however late that
// comes.
void post(FakeShell& shell, const std::string& cmd, const nlohmann::json& args, Reply& reply) {
  shell.bridge.handle(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump(),
                      [&reply](std::string text) { reply.set(text); });
}

nlohmann::json call(FakeShell& shell, const std::string& cmd, const nlohmann::json& args) {
  Reply reply;
  post(shell, cmd, args, reply);
  EXPECT_TRUE(reply.wait()) << cmd << " was never answered";
  // The vault's router answers from a task of its own, so a reply given on the calling thread
  // would mean the call ran inline.
  EXPECT_NE(reply.thread, std::this_thread::get_id()) << cmd << " ran on the receiving thread";
  return reply.json;
}

// The success envelope the bridge answers with; failed below is its failure form.
nlohmann::json ok(const nlohmann::json& value) { return {{"ok", true}, {"value", value}}; }

nlohmann::json failed(const std::string& error) { return {{"ok", false}, {"error", error}}; }

// While it lives, writes into the folder fail for want of room: a full tmpfs
// is mounted over it, or, where this process may not mount, every file is
// limited to a few bytes. cause() is the system's text for that failure.
class FullFolder {
 public:
  explicit FullFolder(const fs::path& folder) : folder_(folder) {
    // A 64 KiB tmpfs over the folder hides what it held until the unmount.
    if (::mount("tarnbeck-full", folder.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      // Writes 4 KiB blocks until a write or flush fails, leaving the tmpfs with no free room.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
      cause_ = os_error_text(ENOSPC);
      return;
    }
    // Past RLIMIT_FSIZE the kernel sends SIGXFSZ, which ends the process by default. Ignoring it
    // makes the write fail with EFBIG instead.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old_action_);
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    // A 16-byte soft limit keeps the current hard limit, so the old limit can be restored in the
    // destructor.
    rlimit tiny{16, old_limit_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &tiny);
    cause_ = os_error_text(EFBIG);
  }
  // A detached unmount drops the tmpfs and its filler even if something still holds a file in it,
  // and the folder's earlier contents show again.
  ~FullFolder() {
    if (mounted_) {
      ::umount2(folder_.c_str(), MNT_DETACH);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &old_limit_);
      ::sigaction(SIGXFSZ, &old_action_, nullptr);
    }
  }
  // Not copyable, so the mount or limit is undone exactly once.
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;
  const std::string& cause() const { return cause_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  rlimit old_limit_{};
  struct sigaction old_action_{};
  std::string cause_;
};

class VaultBridgeTest : public ::testing::Test {
 protected:
  vault::testing::ScopedScrypt scrypt{10};
  tarnbeck::testing::TempDir dir{"tb-vault-bridge"};
  // The snapshot sits inside the temporary data folder, beside where the salt file will go.
  std::string snapshot = (dir.path() / "session.hold").string();
  std::string password = std::string(64, 'a');
  nlohmann::json client_args = {{"snapshotPath", snapshot}, {"client", "tarnbeck-client"}};
  nlohmann::json record_args = {{"snapshotPath", snapshot}, {"client", "tarnbeck-client"}, {"key", "cloud-session"}};
};

TEST_F(VaultBridgeTest, ARecordSavedThroughTheBridgeReadsBackAfterARestart) {
  // Byte-like values, including 0 and 255, carried as a JSON array.
  const nlohmann::json value = {123, 34, 125, 0, 255};
  {
    FakeShell shell;
    VaultBridge bridge(shell, dir.path());
    EXPECT_EQ(call(shell, "plugin:vault|initialize", {{"snapshotPath", snapshot}, {"password", password}}),
              ok(nullptr));
    EXPECT_EQ(call(shell, "plugin:vault|create_client", client_args), ok(nullptr));
    nlohmann::json save = record_args;
    save["value"] = value;
    EXPECT_EQ(call(shell, "plugin:vault|save_store_record", save), ok(nullptr));
    EXPECT_EQ(call(shell, "plugin:vault|get_store_record", record_args), ok(value));
    EXPECT_EQ(call(shell, "plugin:vault|save", {{"snapshotPath", snapshot}}), ok(nullptr));
  }
  // The salt sits in the data folder under its own name, beside the snapshot.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "vault.salt"));
  EXPECT_TRUE(fs::is_regular_file(snapshot));

  FakeShell shell;
  VaultBridge bridge(shell, dir.path());
  EXPECT_EQ(call(shell, "plugin:vault|initialize", {{"snapshotPath", snapshot}, {"password", password}}),
            ok(nullptr));
  // After the restart the client already exists in the snapshot, so it is loaded rather than
  // created.
  EXPECT_EQ(call(shell, "plugin:vault|load_client", client_args), ok(nullptr));
  EXPECT_EQ(call(shell, "plugin:vault|get_store_record", record_args), ok(value));
  EXPECT_EQ(call(shell, "plugin:vault|remove_store_record", record_args), ok(nullptr));
  // Removing it again is no error; reading it gives null.
  EXPECT_EQ(call(shell, "plugin:vault|remove_store_record", record_args), ok(nullptr));
  EXPECT_EQ(call(shell, "plugin:vault|get_store_record", record_args), ok(nullptr));
}

TEST_F(VaultBridgeTest, CallsThatCannotBeServedAnswerWithTheirReason) {
  FakeShell shell;
  VaultBridge bridge(shell, dir.path());
  const std::string other = (dir.path() / "other.hold").string();
  struct Case {
    const char* what;
    std::string cmd;
    nlohmann::json args;
    std::string error;
  };
  // Each case is checked before any initialize, so no path is open yet.
  const std::vector<Case> before_initialise = {
      {"no password", "plugin:vault|initialize", {{"snapshotPath", snapshot}},
       "invalid args `password` for command `plugin:vault|initialize`: command plugin:vault|initialize missing "
       "required key password"},
      {"unopened path", "plugin:vault|create_client", client_args,
       "the vault '" + snapshot + "' is not open; initialize it first"},
  };
  for (const Case& c : before_initialise) {
    EXPECT_EQ(call(shell, c.cmd, c.args), (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.what;
  }

  // An assertion, because every case below needs the snapshot path open.
  ASSERT_EQ(call(shell, "plugin:vault|initialize", {{"snapshotPath", snapshot}, {"password", password}}),
            ok(nullptr));
  // In the NUL case, the explicit lengths keep the NUL inside both the client name and the
  // expected text. The comparison therefore proves the error carries the whole name, not only the
  // part before the NUL.
  const std::vector<Case> after_initialise = {
      {"client not loaded", "plugin:vault|get_store_record", record_args,
       "the vault client 'tarnbeck-client' is not loaded; load or create it first"},
      {"nothing saved for the client", "plugin:vault|load_client", client_args,
       "the vault snapshot holds no data for the client 'tarnbeck-client'"},
      {"another path stays unopened", "plugin:vault|save", {{"snapshotPath", other}},
       "the vault '" + other + "' is not open; initialize it first"},
      {"a name holding a NUL byte, told whole", "plugin:vault|get_store_record",
       {{"snapshotPath", snapshot}, {"client", std::string("a\0b", 3)}, {"key", "k"}},
       std::string("the vault client 'a\0b' is not loaded; load or create it first", 61)},
  };
  for (const Case& c : after_initialise) {
    EXPECT_EQ(call(shell, c.cmd, c.args), (nlohmann::json{{"ok", false}, {"error", c.error}})) << c.what;
  }
}

// The page shows what went wrong with the disk, not only which file failed.
TEST_F(VaultBridgeTest, FailedWritesSayWhatTheSystemReported) {
  FakeShell shell;
  VaultBridge bridge(shell, dir.path());
  const nlohmann::json init = {{"snapshotPath", snapshot}, {"password", password}};
  {
    // While full lives, creating the salt fails. Once it is gone, the same initialize succeeds, so
    // a failed initialize leaves the path open to a retry.
    FullFolder full(dir.path());
    EXPECT_EQ(call(shell, "plugin:vault|initialize", init),
              failed("Could not create the vault salt file '" + (dir.path() / kVaultSaltName).string() +
                     "': " + full.cause()));
  }
  ASSERT_EQ(call(shell, "plugin:vault|initialize", init), ok(nullptr));
  ASSERT_EQ(call(shell, "plugin:vault|create_client", client_args), ok(nullptr));
  // With the vault open and a client created, only the snapshot write during save meets the full
  // folder.
  FullFolder full(dir.path());
  EXPECT_EQ(call(shell, "plugin:vault|save", {{"snapshotPath", snapshot}}),
            failed("Could not write snapshot file '" + snapshot + "': " + full.cause()));
}

TEST_F(VaultBridgeTest, ClosingWaitsForTheCallsStillRunningAndAnswersThem) {
  FakeShell shell;
  // Reply holds a mutex and cannot be moved, so each lives behind a pointer that stays put as the
  // vector grows.
  std::vector<std::unique_ptr<Reply>> replies;
  {
    VaultBridge bridge(shell, dir.path());
    for (int i = 0; i < 3; ++i) {
      replies.push_back(std::make_unique<Reply>());
      // Posted without waiting, so all three calls may still be running when the bridge is
      // destroyed at the end of the scope.
      post(shell, "plugin:vault|initialize", {{"snapshotPath", snapshot}, {"password", password}}, *replies.back());
    }
  }
  for (const auto& reply : replies) {
    // Locks the reply's mutex so that reading given is ordered after any answer set on another
    // thread.
    std::lock_guard lock(reply->mutex);
    EXPECT_TRUE(reply->given);
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell
