/*
 * Tests how waiting run updates are drained from a broadcast channel and handed to a page as JSON
 * text. forward_waiting_updates empties the receiver in one pass, gives everything it found to the
 * emit callback in a single call, and reports kWaiting or kEnded. RunUpdateForwarder does the same
 * from the GLib main loop as updates arrive. It stops when the sender side closes or the emitter
 * returns false.
 */
#include "tarnbeck/app/shell/run_update_forwarder.hpp"

#include <glib.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/base/log.hpp"
#include "tarnbeck/local/local_agent.hpp"

namespace tarnbeck::app::shell {
namespace {

using local::LocalRunFinished;
using local::LocalRunText;
using local::LocalRunUpdate;

// Builds the expected text for a text update through the same conversion the forwarder uses, so
// the tests never spell out that JSON form by hand.
std::string text_json(const std::string& run, int i) {
  return local::local_run_update_to_text(LocalRunText{run, std::to_string(i)});
}

// Records each delivery, and every update in order across them.
struct Deliveries {
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> emitted;
  // The callback captures this, so the Deliveries must outlive every forwarding call that uses it.
  // Returning true tells the forwarder the page is still there.
  EmitUpdate emit() {
    return [this](const std::vector<std::string>& payloads) {
      batches.push_back(payloads);
      emitted.insert(emitted.end(), payloads.begin(), payloads.end());
      return true;
    };
  }
};

// Every update waiting goes in one delivery, so the page shows them in one
// render; with nothing waiting there is no delivery at all.
TEST(RunUpdateForwarder, EmitsWaitingUpdatesInOrderAcrossRunsInOneDelivery) {
  auto [tx, rx] = base::broadcast_channel<LocalRunUpdate>(local::kLocalRunUpdateCapacity);
  tx.send(LocalRunText{"run-a", "1"});
  tx.send(LocalRunText{"run-b", "1"});
  tx.send(LocalRunFinished{"run-a", "done"});
  Deliveries page;
  EXPECT_EQ(forward_waiting_updates(rx, page.emit()), ForwardState::kWaiting);
  EXPECT_EQ(page.batches, (std::vector<std::vector<std::string>>{
                              {text_json("run-a", 1), text_json("run-b", 1),
                               R"({"type":"finished","run_id":"run-a","content":"done"})"}}));
  // Nothing is waiting now, so no delivery is made and batches still holds the single batch from
  // the first call.
  EXPECT_EQ(forward_waiting_updates(rx, page.emit()), ForwardState::kWaiting);
  EXPECT_EQ(page.batches.size(), 1u);
}

// A page that fell far behind still learns that the run finished.
TEST(RunUpdateForwarder, SkipsWhatItMissedAndGoesOn) {
  base::LogCapture log;
  auto [tx, rx] = base::broadcast_channel<LocalRunUpdate>(local::kLocalRunUpdateCapacity);
  // 300 texts plus the finished update overflow the channel, so the oldest are dropped before the
  // forwarder reads any of them.
  const int sent = 300;
  for (int i = 0; i < sent; ++i) tx.send(LocalRunText{"run-a", std::to_string(i)});
  tx.send(LocalRunFinished{"run-a", "all"});
  Deliveries page;
  auto& emitted = page.emitted;
  EXPECT_EQ(forward_waiting_updates(rx, page.emit()), ForwardState::kWaiting);

  const auto kept = static_cast<int>(local::kLocalRunUpdateCapacity);
  // Of the 301 updates sent, only the last kept survive. Texts are numbered from 0, so the first
  // one kept is number missed. With a capacity of 100, missed would be 201 and the first delivered
  // text "201".
  const int missed = sent + 1 - kept;
  ASSERT_EQ(emitted.size(), static_cast<size_t>(kept));
  EXPECT_EQ(emitted.front(), text_json("run-a", missed));
  EXPECT_EQ(emitted.back(), R"({"type":"finished","run_id":"run-a","content":"all"})");
  const auto warning = log.first("run updates skipped: the page fell behind");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, base::LogLevel::Warn);
  ASSERT_NE(warning->field("missed"), nullptr);
  EXPECT_EQ(*warning->field("missed"), std::to_string(missed));

  // And it keeps forwarding afterwards.
  tx.send(LocalRunText{"run-b", "0"});
  // Clears the record so the check below sees only what arrived after the lag was reported.
  emitted.clear();
  forward_waiting_updates(rx, page.emit());
  EXPECT_EQ(emitted, std::vector<std::string>{text_json("run-b", 0)});
}

TEST(RunUpdateForwarder, EndsWhenTheChannelClosesOrThePageIsGone) {
  {
    auto [tx, rx] = base::broadcast_channel<LocalRunUpdate>(8);
    tx.send(LocalRunText{"r", "last"});
    { auto gone = std::move(tx); }
    Deliveries page;
    EXPECT_EQ(forward_waiting_updates(rx, page.emit()), ForwardState::kEnded);
    EXPECT_EQ(page.emitted, std::vector<std::string>{local::local_run_update_to_text(LocalRunText{"r", "last"})});
  }
  {
    auto [tx, rx] = base::broadcast_channel<LocalRunUpdate>(8);
    tx.send(LocalRunText{"r", "1"});
    tx.send(LocalRunText{"r", "2"});
    int calls = 0;
    // An emitter that returns false stands for a page that is gone. Both waiting updates went in
    // the one call, so calls is 1 and forwarding ends.
    EXPECT_EQ(forward_waiting_updates(rx, [&](const std::vector<std::string>&) { return ++calls, false; }), ForwardState::kEnded);
    EXPECT_EQ(calls, 1);
  }
}

// Updates sent from a run's thread reach the emitter on the thread running the
// main loop, in order, without a thread of the forwarder's own.
TEST(RunUpdateForwarder, WatchesTheChannelFromTheMainLoop) {
  auto [tx, rx] = base::broadcast_channel<LocalRunUpdate>(local::kLocalRunUpdateCapacity);
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::string> emitted;
  bool on_loop_thread = true;
  // The callback runs on whatever thread iterates the default main context. Here that is this test
  // thread, which on_loop_thread records.
  RunUpdateForwarder forwarder(std::move(rx), [&](const std::vector<std::string>& payloads) {
    on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
    emitted.insert(emitted.end(), payloads.begin(), payloads.end());
    return true;
  });
  const int count = 50;
  // The run thread takes its own copy of the sender. The test still holds tx, so the channel stays
  // open after this thread ends.
  std::thread run([tx = tx] {
    for (int i = 0; i < count; ++i) tx.send(LocalRunText{"run", std::to_string(i)});
  });
  while (emitted.size() < static_cast<size_t>(count)) g_main_context_iteration(nullptr, TRUE);
  run.join();
  EXPECT_TRUE(on_loop_thread);
  for (int i = 0; i < count; ++i) EXPECT_EQ(emitted[static_cast<size_t>(i)], text_json("run", i));
  // tx is still held, so the watch continues past the last update.
  EXPECT_TRUE(forwarder.running());

  // Closing the channel ends the watch.
  { auto gone = std::move(tx); }
  while (forwarder.running()) g_main_context_iteration(nullptr, TRUE);
  // Closing delivers nothing further; only the 50 texts were emitted.
  EXPECT_EQ(emitted.size(), static_cast<size_t>(count));
}

}  // namespace
}  // namespace tarnbeck::app::shell
