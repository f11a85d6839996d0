/*
 * Tests spawn and the broadcast channel from the runtime header. A spawned task runs on another
 * thread, and join() returns its result or rethrows. The channel keeps a bounded buffer and tells
 * a lagging receiver how many values it lost. It gives a new subscriber only later values, and
 * reads as closed once every sender is gone and the buffer is drained.
 */
#include "tarnbeck/base/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {
namespace {

using namespace std::chrono_literals;

TEST(SpawnTest, JoinGivesResultOrRethrows) {
  const auto caller = std::this_thread::get_id();
  // Yields an empty string if the body ran on the calling thread, so the check fails rather than
  // hangs.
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

TEST(SpawnTest, DroppedHandleLetsTaskRunToItsEnd) {
  auto done = std::make_shared<CancellationToken>();
  {
    auto dropped = spawn([done] { done->cancel(); });
  }
  // done doubles as a one-shot signal: the task cancels it, and wait_for returns true once that
  // happened, even with no handle left.
  EXPECT_TRUE(done->wait_for(60s));  // completes well before; the bound only stops a hang
}

// Collapses a result to text so whole sequences can be compared at once.
std::string show(const RecvResult<int>& r) {
  if (r.has_value()) return std::to_string(r.value());
  if (auto n = r.lagged()) return "lagged " + std::to_string(*n);
  if (r.is_closed()) return "closed";
  if (r.is_cancelled()) return "cancelled";
  // Reached when none of the other states holds, as try_recv gives on an empty buffer.
  return "empty";
}

TEST(BroadcastTest, SlowReceiverIsToldWhatItMissedThenGoesOn) {
  // Capacity 2 with five sends: rx reads nothing meanwhile, so 0, 1 and 2 are overwritten and only
  // 3 and 4 remain for it.
  auto [tx, rx] = broadcast_channel<int>(2);
  auto fast = tx.subscribe();
  std::vector<std::string> fast_seen;
  for (int i = 0; i < 5; ++i) {
    // send returns how many receivers it reached: rx and fast.
    EXPECT_EQ(tx.send(i), 2u);
    fast_seen.push_back(show(fast.recv()));
  }
  EXPECT_EQ(fast_seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));

  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(show(rx.try_recv()));
  EXPECT_EQ(seen, (std::vector<std::string>{"lagged 3", "3", "4", "empty"}));
}

TEST(BroadcastTest, SubscribersSeeOnlyLaterValuesAndCloseAfterDraining) {
  auto [tx, rx] = broadcast_channel<int>(4);
  tx.send(1);
  auto late = tx.subscribe();
  auto tx2 = tx;
  tx2.send(2);

  // Dropping a receiver with unread values must not hold them or count it.
  {
    auto dropped = tx.subscribe();
    // Three receivers hold it now: rx, late and dropped.
    EXPECT_EQ(tx.send(3), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 2u);

  { auto gone = std::move(tx); }
  // tx2 is a copy, so destroying tx leaves the channel open.
  EXPECT_EQ(show(rx.try_recv()), "1");  // one sender left: still open
  tx2 = BroadcastSender<int>();         // the last sender goes

  std::vector<std::string> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(show(rx.recv()));
  for (int i = 0; i < 3; ++i) b.push_back(show(late.recv()));
  EXPECT_EQ(a, (std::vector<std::string>{"2", "3", "closed"}));
  EXPECT_EQ(b, (std::vector<std::string>{"2", "3", "closed"}));

  auto [lonely_tx, lonely_rx] = broadcast_channel<int>(1);
  { auto moved = std::move(lonely_rx); }
  EXPECT_EQ(lonely_tx.send(9), 0u);  // no receivers is not an error
}

TEST(BroadcastTest, BlockingReceiveWakesForValueCloseAndCancel) {
  auto [tx, rx] = broadcast_channel<std::string>(8);
  auto reader = spawn([rx = std::move(rx)]() mutable {
    std::vector<std::string> got;
    for (;;) {
      auto r = rx.recv();
      if (!r.has_value()) break;
      got.push_back(r.value());
    }
    return got;
  });
  tx.send("a");
  tx.send("b");
  tx = BroadcastSender<std::string>();
  EXPECT_EQ(reader.join(), (std::vector<std::string>{"a", "b"}));

  auto [tx3, rx3] = broadcast_channel<int>(1);
  CancellationToken token;
  // Whether cancel() lands before or during recv, the result is cancelled.
  auto waiter = spawn([&token, rx3 = std::move(rx3)]() mutable { return show(rx3.recv(token)); });
  token.cancel();
  EXPECT_EQ(waiter.join(), "cancelled");
  EXPECT_THROW(broadcast_channel<int>(0), Error);
}

}  // namespace
}  // namespace tarnbeck::base
