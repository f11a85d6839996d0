#include "tarnbeck/base/cancellation.hpp"

#include <atomic>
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

TEST(CancellationTokenTest, CancelWakesWaitingThreadPromptly) {
  CancellationToken token;
  std::atomic<bool> woke{false};
  auto started = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    // A sleep far longer than the test: only the cancel can end it early.
    EXPECT_TRUE(token.sleep(60s));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20ms + 100ms);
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
