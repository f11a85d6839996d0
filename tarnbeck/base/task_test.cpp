/*
 * Tests Task and TaskGroup. join returns the result or rethrows, detach neither waits nor cancels,
 * and dropping or overwriting a handle cancels and waits for its task. A task's captures are
 * destroyed before it reads as finished. A group cancels and joins every task on destruction,
 * takes in tasks spawned meanwhile, and starts later tasks already cancelled.
 */
#include "tarnbeck/base/task.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/base/broadcast.hpp"
#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {
namespace {

using namespace std::chrono_literals;

TEST(SpawnTest, JoinGivesResultOrRethrows) {
  const auto caller = std::this_thread::get_id();
  auto task = spawn([caller] { return std::this_thread::get_id() != caller ? std::string("own thread") : ""; });
  EXPECT_EQ(task.join(), "own thread");
  EXPECT_FALSE(task.valid());
  EXPECT_THROW(task.join(), Error);

  auto failing = spawn([]() -> int { throw Error("task broke"); });
  try {
    failing.join();
    FAIL() << "join did not rethrow";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "task broke");
  }

  std::atomic<int> ran{0};
  auto void_task = spawn([&ran] { ran = 1; });
  void_task.join();
  EXPECT_EQ(ran, 1);

  // Move-only captures and results are carried through.
  auto boxed = spawn([p = std::make_unique<int>(5)]() mutable { return std::move(p); });
  EXPECT_EQ(*boxed.join(), 5);
}

TEST(SpawnTest, DetachedTaskRunsToItsEndUncancelled) {
  auto done = std::make_shared<CancellationToken>();
  CancellationToken go;
  std::promise<std::pair<bool, bool>> outcome;
  auto seen = outcome.get_future();
  {
    auto detached = spawn([done, go, outcome = std::move(outcome)](const CancellationToken& token) mutable {
      // Released only after detach() returned: detach must not wait.
      const bool released = go.wait_for(60s);
      // Expected (true, false): go was released within the bound, and neither detach nor leaving
      // the scope cancelled the token.
      outcome.set_value({released, token.is_cancelled()});
      done->cancel();
    });
    detached.detach();
    EXPECT_FALSE(detached.valid());
    // detach() moved the state out, so a second call throws.
    EXPECT_THROW(detached.detach(), Error);
  }
  go.cancel();
  EXPECT_TRUE(done->wait_for(60s));  // completes well before; the bound only stops a hang
  EXPECT_EQ(seen.get(), std::make_pair(true, false));
}

TEST(SpawnTest, DroppedHandleCancelsTheTaskAndWaitsForIt) {
  // Both ways a running task's handle can be dropped.
  const std::vector<std::pair<std::string, std::function<void(Task<bool>&&)>>> drops = {
      {"scope end", [](Task<bool>&& task) { auto gone = std::move(task); }},
      {"assigned over", [](Task<bool>&& task) { task = spawn([] { return false; }); }},
  };
  for (const auto& [how, drop] : drops) {
    SCOPED_TRACE(how);
    // Plain, not atomic: the drop itself must order the write before the read.
    bool was_cancelled = false;
    auto task = spawn([&was_cancelled](const CancellationToken& token) {
      was_cancelled = token.wait_for(60s);
      return true;
    });
    // Both drops run stop(): it cancels the token, so wait_for returns true, and reaps the thread,
    // which orders the write to was_cancelled before the check.
    drop(std::move(task));
    EXPECT_TRUE(was_cancelled);
  }
}

// Tells, from its destructor, whether its task already read as finished then.
class TeardownProbe {
 public:
  struct Record {
    const Task<void>* task = nullptr;
    bool destroyed = false;
    bool finished_before_destroyed = false;
  };
  explicit TeardownProbe(Record* record) : record_(record) {}
  // Moved-from probes get a null record and record nothing, so only the copy inside the task's
  // closure reports.
  TeardownProbe(TeardownProbe&& other) noexcept : record_(std::exchange(other.record_, nullptr)) {}
  TeardownProbe& operator=(TeardownProbe&&) = delete;
  ~TeardownProbe() {
    if (!record_) return;
    // Runs on the task thread when run_task resets the closure, which comes before finish(), so
    // this is expected to read false.
    record_->finished_before_destroyed = record_->task->is_finished();
    record_->destroyed = true;
  }

 private:
  TeardownProbe::Record* record_;
};

TEST(SpawnTest, EverythingTheTaskCapturedIsGoneWhenItReadsAsFinished) {
  const std::vector<std::pair<std::string, std::function<void(Task<void>&, TaskGroup&)>>> ends = {
      {"wait", [](Task<void>& t, TaskGroup&) { t.wait(); }},
      {"wait_for", [](Task<void>& t, TaskGroup&) { EXPECT_TRUE(t.wait_for(60s)); }},
      {"join", [](Task<void>& t, TaskGroup&) { t.join(); }},
      {"group join", [](Task<void>&, TaskGroup& group) { group.join(); }},
  };
  for (const auto& [how, end] : ends) {
    SCOPED_TRACE(how);
    TaskGroup group;
    TeardownProbe::Record record;
    auto [tx, rx] = broadcast_channel<int>(1);
    std::latch go(1);
    // The latch holds the body until record.task is set; tx is the only sender, so rx reads closed
    // only after the closure is destroyed.
    auto task = group.spawn([probe = TeardownProbe(&record), tx = std::move(tx), &go] { go.wait(); });
    record.task = &task;
    go.count_down();
    end(task, group);
    // Plain reads: they race the task's teardown unless it happened first.
    EXPECT_TRUE(record.destroyed);
    EXPECT_FALSE(record.finished_before_destroyed);
    EXPECT_TRUE(rx.try_recv().is_closed());
  }
}

TEST(TaskGroupTest, ShutdownCancelsAndJoinsEveryTask) {
  std::array<bool, 2> cancelled{};
  bool sibling_started_cancelled = false;
  Task<void> outlives_group;
  {
    TaskGroup group;
    auto wait_for_cancel = [&cancelled](std::size_t i) {
      return [&cancelled, i](const CancellationToken& token) { cancelled[i] = token.wait_for(60s); };
    };
    // Detaching a grouped task leaves its thread joinable, since release() returns early for
    // grouped tasks; the group's destructor still cancels and joins it.
    group.spawn(wait_for_cancel(0)).detach();
    // This handle outlives the group; the group's destructor still cancels and joins the task,
    // leaving the handle valid and finished.
    outlives_group = group.spawn(wait_for_cancel(1));
    // Spawns into the group while the group is shutting down.
    group.spawn([&](const CancellationToken& token) {
      token.wait();
      // Spawned after ~TaskGroup's cancel() set the cancelled flag, so start_task gives it an
      // already cancelled token, and join()'s loop picks it up.
      group.spawn([&](const CancellationToken& t) { sibling_started_cancelled = t.is_cancelled(); }).detach();
    }).detach();
  }
  // Plain reads: only the joins at shutdown order them after the writes.
  EXPECT_EQ(cancelled, (std::array<bool, 2>{true, true}));
  EXPECT_TRUE(sibling_started_cancelled);
  EXPECT_TRUE(outlives_group.is_finished());
  // The group already joined the thread, so this join finds the task done and returns at once.
  outlives_group.join();
}

TEST(TaskGroupTest, JoinTakesInTasksSpawnedMeanwhileAndCancelReachesLaterOnes) {
  TaskGroup group;
  bool inner_ran = false;
  bool outer_cancelled = true;
  group.spawn([&](const CancellationToken& token) {
    outer_cancelled = token.is_cancelled();
    group.spawn([&inner_ran] { inner_ran = true; }).detach();
  }).detach();
  // join() loops until the list is empty, so it also reaps the inner task spawned while it waited.
  group.join();
  EXPECT_TRUE(inner_ran);
  EXPECT_FALSE(outer_cancelled);

  group.cancel();
  auto late = group.spawn([](const CancellationToken& token) { return token.is_cancelled(); });
  EXPECT_TRUE(late.join());
}

}  // namespace
}  // namespace tarnbeck::base
