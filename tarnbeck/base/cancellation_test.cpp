/*
 * Checks that copies of a CancellationToken share one state, that cancel wakes a thread blocked in
 * sleep, and that an uncancelled sleep returns false. It also checks that on_cancel callbacks run
 * once, run at once when registered after the cancel, and never run after their registration is
 * dropped.
 */
#include "tarnbeck/base/cancellation.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace tarnbeck::base {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTokenTest, ClonesShareOneState) {
  CancellationToken a;
  CancellationToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  a.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(b.same_as(a));
  EXPECT_FALSE(CancellationToken().same_as(a));
}

TEST(CancellationTokenTest, CancelWakesWaitingThread) {
  CancellationToken token;
  // The latch only proves the thread is running; cancel may still land before the sleep starts,
  // and then wait_for sees the stop at its first predicate check and returns true at once.
  std::latch about_to_sleep(1);
  bool woke_by_cancel = false;
  auto started = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    about_to_sleep.count_down();
    // A sleep far longer than the guard below: only the cancel can end it in time.
    woke_by_cancel = token.sleep(120s);
  });
  about_to_sleep.wait();
  token.cancel();
  waiter.join();
  EXPECT_TRUE(woke_by_cancel);
  // A hang guard, not a latency figure: that lives in bench/cancellation_bench.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(CancellationTokenTest, SleepRunsFullLengthWhenNotCancelled) {
  CancellationToken token;
  EXPECT_FALSE(token.sleep(1ms));
}

TEST(CancellationTokenTest, CallbackRunsOnceAndAtOnceWhenAlreadyCancelled) {
  CancellationToken token;
  int calls = 0;
  {
    auto reg = token.on_cancel([&] { ++calls; });
    token.cancel();
    // request_stop returns false the second time, so this cancel returns early and the callback
    // count stays 1.
    token.cancel();
  }
  EXPECT_EQ(calls, 1);
  auto late = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(CancellationTokenTest, DroppedRegistrationIsNotCalled) {
  CancellationToken token;
  int calls = 0;
  { auto reg = token.on_cancel([&] { ++calls; }); }
  token.cancel();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tarnbeck::base
