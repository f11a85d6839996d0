#include "tarnbeck/agent_core/control.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/thread_state.hpp"

namespace tarnbeck::agent_core {
namespace {

std::vector<std::string> ids(const std::vector<QueuedAgentInput>& inputs) {
  std::vector<std::string> out;
  for (const auto& i : inputs) out.push_back(i.id);
  return out;
}

TEST(AgentControlTest, FreshControlIsUncancelledAndEmpty) {
  auto c = AgentControl::for_run("run-1");
  EXPECT_EQ(c.run_id(), "run-1");
  EXPECT_FALSE(c.is_cancelled());
  EXPECT_TRUE(c.drain_inputs().empty());
  EXPECT_TRUE(c.accepting_inputs());
}

TEST(AgentControlTest, CancellingTokenCopyCancelsEveryCopy) {
  auto c = AgentControl::for_run("r");
  auto copy = c;
  std::thread waiter([token = copy.cancellation_token()] { token.wait(); });
  c.cancellation_token().cancel();
  waiter.join();
  EXPECT_TRUE(c.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(AgentControlTest, DrainOperationsFollowTheirQueueTable) {
  auto c = AgentControl::for_run("r");
  c.queue_input({"A", {{"role", "user"}}});
  c.queue_input({"B", {{"role", "user"}}});
  auto copy = c;  // copies share the queue
  EXPECT_EQ(ids(copy.drain_inputs()), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(c.drain_inputs().empty());
  EXPECT_TRUE(c.accepting_inputs());

  c.queue_input({"C", nullptr});
  EXPECT_EQ(ids(c.finish_or_drain_inputs()), (std::vector<std::string>{"C"}));
  EXPECT_TRUE(c.accepting_inputs());
  EXPECT_TRUE(c.finish_or_drain_inputs().empty());
  EXPECT_FALSE(c.accepting_inputs());
  EXPECT_FALSE(c.queue_input({"D", nullptr}));

  auto d = AgentControl::for_run("r2");
  d.queue_input({"E", nullptr});
  EXPECT_EQ(ids(d.close_and_drain_inputs()), (std::vector<std::string>{"E"}));
  EXPECT_FALSE(d.accepting_inputs());
}

TEST(AgentControlTest, CurrentControlIsPerThread) {
  EXPECT_FALSE(current_agent_control().has_value());
  auto c = AgentControl::for_run("r");
  {
    CurrentAgentControlGuard guard(c);
    ASSERT_TRUE(current_agent_control().has_value());
    EXPECT_EQ(current_agent_control()->run_id(), "r");
    std::thread other([] { EXPECT_FALSE(current_agent_control().has_value()); });
    other.join();
  }
  EXPECT_FALSE(current_agent_control().has_value());
}

TEST(AgentControlTest, WaitForCurrentCancellationCompletesOnCancel) {
  auto c = AgentControl::for_run("r");
  std::atomic<bool> done{false};
  std::promise<pid_t> waiting;
  std::thread waiter([&] {
    CurrentAgentControlGuard guard(c);
    waiting.set_value(testing::current_thread_id());
    wait_for_current_cancellation();
    done = true;
  });
  testing::wait_until_asleep(waiting.get_future().get(), [&] { return done.load(); });
  EXPECT_FALSE(done) << "the wait returned before the run was cancelled";
  c.cancel();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST(AgentControlTest, WaitWithoutCurrentControlNeverCompletes) {
  // Shared, not borrowed from this frame: the detached waiter outlives it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::promise<pid_t> waiting;
  auto waiter_id = waiting.get_future();
  std::thread waiter([done, waiting = std::move(waiting)]() mutable {
    waiting.set_value(testing::current_thread_id());
    wait_for_current_cancellation();
    *done = true;
  });
  pid_t tid = waiter_id.get();
  testing::wait_until_asleep(tid, [&] { return done->load(); });
  // Another thread's run being cancelled is no reason to wake it either.
  auto other = AgentControl::for_run("other");
  {
    CurrentAgentControlGuard guard(other);
    other.cancel();
  }
  testing::wait_until_asleep(tid, [&] { return done->load(); });
  EXPECT_FALSE(*done);
  waiter.detach();  // it can never finish; the process ends it
}

}  // namespace
}  // namespace tarnbeck::agent_core
