#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tarnbeck/local/local_store.hpp"
#include "tarnbeck/local/store_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

namespace fs = std::filesystem;

// What the child reports for each append it saw succeed.
struct Ack {
  std::uint32_t run;
  std::uint32_t sequence;
};

// Reads one Ack, waiting at most `guard`; false at end of file or when the
// guard passes (a hang guard only, never a timing assumption).
bool read_ack(int fd, Ack& ack, std::chrono::milliseconds guard) {
  char* out = reinterpret_cast<char*>(&ack);
  std::size_t got = 0;
  while (got < sizeof ack) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(guard.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    ssize_t r = ::read(fd, out + got, sizeof ack - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A child appends events to two runs as fast as it can and reports each
// acknowledged sequence through a pipe; it is killed outright at a random
// point. Whatever it was told is stored must be there, whole and gap-free.
TEST(StoreDurabilityTest, AKilledWriterLosesNothingItWasToldIsStored) {
  tarnbeck::testing::TempDir dir("tb-durable");
  const fs::path db_path = dir.path() / "client.db";
  fs::create_directories(dir.path() / "ws");
  std::string workspace_id;
  {
    // Closed again before the fork: a connection must not cross into a child.
    LocalStore store = LocalStore::open(db_path);
    workspace_id = store.add_workspace("ws", (dir.path() / "ws").string()).summary.id;
  }

  std::random_device random;
  const int kill_after = std::uniform_int_distribution<int>(1, 150)(random);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      LocalStore store = LocalStore::open(db_path);
      for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t run = i % 2;
        auto env = store.append({workspace_id, "run-" + std::to_string(run), "turn"},
                                agent_core::InputConsumed{{"input-" + std::to_string(i)}});
        Ack ack{run, static_cast<std::uint32_t>(env.sequence)};
        if (::write(fds[1], &ack, sizeof ack) != sizeof ack) ::_exit(3);
      }
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(fds[1]);

  std::int64_t highest[2] = {-1, -1};  // highest acknowledged sequence per run
  Ack ack{};
  int count = 0;
  while (count < kill_after && read_ack(fds[0], ack, std::chrono::seconds(30))) {
    ++count;
    highest[ack.run] = std::max<std::int64_t>(highest[ack.run], ack.sequence);
  }
  ASSERT_EQ(count, kill_after) << "the child stopped reporting";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Acknowledgements still in the pipe were acknowledged all the same.
  while (read_ack(fds[0], ack, std::chrono::seconds(30))) {
    highest[ack.run] = std::max<std::int64_t>(highest[ack.run], ack.sequence);
  }
  ::close(fds[0]);

  LocalStore store = LocalStore::open(db_path);
  EXPECT_EQ(testing::query_text(store, "PRAGMA integrity_check"), "ok");
  for (int run = 0; run < 2; ++run) {
    std::vector<std::int64_t> seqs = store.connection([&](sqlite::Database& db) {
      auto stmt = db.prepare("SELECT seq FROM local_run_events WHERE run_id = ? ORDER BY seq");
      stmt.bind(1, "run-" + std::to_string(run));
      std::vector<std::int64_t> out;
      while (stmt.step()) out.push_back(stmt.column_int64(0));
      return out;
    });
    for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], static_cast<std::int64_t>(i)) << run;
    EXPECT_GE(static_cast<std::int64_t>(seqs.size()) - 1, highest[run]) << run;
    // The store is still good for writing: the next append follows on.
    auto env = store.append({workspace_id, "run-" + std::to_string(run), "turn"}, agent_core::RunFinished{false});
    EXPECT_EQ(env.sequence, seqs.size()) << run;
  }
}

}  // namespace
}  // namespace tarnbeck::local
