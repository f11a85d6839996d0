/*
 * Tests how LocalStore records run events and rebuilds a workspace conversation from them. The
 * helpers build sample events and overwrite a stored row's timestamp_ms through the store's
 * connection, so each test can set the time order. The append tests check per-run sequences,
 * envelope fields, the stored text form and gap-free numbering when eight threads append at once.
 * The conversation tests check rebuilt run states, ordering, null events for unreadable rows,
 * message replacement and the fallback for out-of-range times. Each test builds its own
 * StoreFixture, which gives a store and a workspace id it can write under.
 */
#include <latch>
#include <limits>
#include <numeric>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tarnbeck/base/time.hpp"
#include "tarnbeck/local/local_store.hpp"
#include "tarnbeck/local/store_test_support.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

using agent_core::AgentEventEnvelope;
using agent_core::AgentRunEvent;
using agent_core::RunKey;
using nlohmann::json;
using protocol::ChatMessage;
using protocol::RunState;
using testing::query_int;
using testing::query_text;
using testing::StoreFixture;
using tarnbeck::testing::error_of;

// The given id becomes the tool call's id, and the append test expects it back as the envelope's
// item_id.
AgentRunEvent tool_started(const std::string& id) {
  return agent_core::ToolCallStarted{{0, id, "read_file", json{{"path", "a"}}, {}, {}}};
}
AgentRunEvent tool_completed(const std::string& id) {
  return agent_core::ToolCallCompleted{{id, "read_file", json::object(), json{{"ok", true}}, true, 3}};
}
// A step trace with only its model set; its envelope gets no item_id.
AgentRunEvent step_finished() {
  agent_core::AgentStepTrace step;
  step.model = "m";
  return agent_core::StepFinished{step};
}

// Selects the row by run_id and seq; the conversation tests rely on timestamp_ms to order events
// and to derive a run's created_at and updated_at.
void set_timestamp(const LocalStore& store, const std::string& run_id, std::int64_t seq, std::int64_t ms) {
  store.connection([&](sqlite::Database& db) {
    db.prepare("UPDATE local_run_events SET timestamp_ms = ? WHERE run_id = ? AND seq = ?")
        .bind(1, ms)
        .bind(2, run_id)
        .bind(3, seq)
        .run();
  });
}

TEST(RunEventAppendTest, EachRunCountsFromZeroAndRowsHoldTheTextForm) {
  StoreFixture f;
  const RunKey a{f.workspace_id, "run-a", "turn-a"};
  const RunKey b{f.workspace_id, "run-b", "turn-b"};
  // Appending through the agent_core::RunStore reference checks the overriding append, as the run
  // loop's caller would reach it.
  agent_core::RunStore& runs = f.store;

  const std::vector<AgentRunEvent> events = {
      agent_core::RunStarted{{json{{"role", "user"}, {"content", "go"}}}}, tool_started("call-1"),
      tool_completed("call-1"), step_finished(), agent_core::RunFinished{false}};
  std::vector<AgentEventEnvelope> returned;
  for (const auto& e : events) {
    returned.push_back(runs.append(a, e));
    // Run b gets one RunResumed after each event of run a, yet its sequence still equals a's
    // index, so each run counts on its own.
    EXPECT_EQ(runs.append(b, agent_core::RunResumed{}).sequence, returned.size() - 1);
  }

  for (std::size_t i = 0; i < events.size(); ++i) {
    const AgentEventEnvelope& env = returned[i];
    EXPECT_EQ(env.sequence, i);
    EXPECT_EQ(env.schema_version, 2);
    EXPECT_EQ(env.run_id, "run-a");
    EXPECT_EQ(env.turn_id, "turn-a");
    EXPECT_EQ(env.event_id.size(), 36u);
    EXPECT_EQ(env.event, agent_core::run_event_to_value(events[i]));
    // The row keeps the writer's text ("type" first), not the sorted value.
    EXPECT_EQ(query_text(f.store, "SELECT data FROM local_run_events WHERE id = '" + env.event_id + "'"),
              agent_core::run_event_to_text(events[i]));
  }
  // Only the two tool events carry the call id as item_id.
  EXPECT_EQ(returned[1].item_id, "call-1");
  EXPECT_EQ(returned[2].item_id, "call-1");
  EXPECT_EQ(returned[3].item_id, std::nullopt);
  EXPECT_EQ(returned[0].item_id, std::nullopt);
  // Three of run a's five rows and all five RunResumed rows of run b have a NULL item_id, giving 3
  // + 5.
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(*) FROM local_run_events WHERE item_id IS NULL"), 3 + 5);

  // What comes back through the conversation is what append handed out.
  std::vector<AgentEventEnvelope> read_back;
  // Run b's rows are dropped, so the conversation must give back run a's five envelopes in append
  // order, field for field.
  for (const auto& e : f.store.conversation(f.workspace_id).events) {
    if (e.run_id == "run-a") read_back.push_back(e);
  }
  EXPECT_EQ(read_back, returned);
}

TEST(RunEventAppendTest, ConcurrentAppendsGetUniqueGapFreeSequences) {
  StoreFixture f;
  // Eight threads over four runs means two threads per run, each appending 25 events.
  constexpr int kThreads = 8, kRuns = 4, kPerThread = 25;
  // The latch holds every thread until all eight have arrived, so the appends overlap.
  std::latch start(kThreads);
  std::mutex mutex;
  std::map<std::string, std::vector<std::uint64_t>> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every copy reaches the same connection and mutex, so the store's own lock does the
      // serialising.
      LocalStore store = f.store;  // a copy of the handle per thread
      const RunKey key{f.workspace_id, "run-" + std::to_string(t % kRuns), "turn"};
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        std::uint64_t seq = store.append(key, step_finished()).sequence;
        // This mutex guards only the map; the append itself has already returned.
        std::lock_guard lock(mutex);
        seen[key.run_id].push_back(seq);
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRuns));
  for (auto& [run, seqs] : seen) {
    std::sort(seqs.begin(), seqs.end());
    // 25 * 8 / 4 = 50 sequences per run, which must be exactly 0 to 49.
    std::vector<std::uint64_t> expected(kPerThread * kThreads / kRuns);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(seqs, expected) << run;
  }
  // Counting distinct run and seq pairs across all runs: 8 * 25 = 200 means no append was lost or
  // merged.
  EXPECT_EQ(query_int(f.store, "SELECT COUNT(DISTINCT run_id || ':' || seq) FROM local_run_events"),
            kThreads * kPerThread);
}

TEST(ConversationTest, RunsAreRebuiltFromTheirEvents) {
  StoreFixture f;
  // The expected values show that RunFinished{true} reads as paused and resumable,
  // RunFinished{false} as completed, and that a later RunCancelled or RunInterrupted decides the
  // state over either.
  const struct {
    std::string run_id;
    std::vector<AgentRunEvent> events;
    RunState state;
    bool resumable;
  } runs[] = {
      // Listed by run-id text: "b-finished" before "c-paused" though it started later.
      {"c-paused", {agent_core::RunStarted{}, agent_core::RunFinished{true}}, RunState::paused, true},
      {"b-finished", {agent_core::RunStarted{}, step_finished(), agent_core::RunFinished{false}},
       RunState::completed, false},
      {"d-running", {agent_core::RunStarted{}, tool_started("c1")}, RunState::running, false},
      {"a-cancelled", {agent_core::RunFinished{true}, agent_core::RunCancelled{}}, RunState::cancelled, false},
      {"e-interrupted", {agent_core::RunFinished{false}, agent_core::RunInterrupted{"crash", true, {}}},
       RunState::interrupted, true},
  };
  std::int64_t clock = 1740821400000;  // 2025-03-01T09:30:00+00:00
  for (const auto& r : runs) {
    for (const auto& e : r.events) {
      auto env = f.store.append({f.workspace_id, r.run_id, "turn-" + r.run_id}, e);
      // Each event is stamped 250 ms after the one before, in the listed order, so c-paused's two
      // events sit at +0 and +250 ms.
      set_timestamp(f.store, r.run_id, static_cast<std::int64_t>(env.sequence), clock);
      clock += 250;
    }
  }
  // A row whose data is not JSON: a null event, still the run's last sequence.
  f.store.connection([&](sqlite::Database& db) {
    // Seq 2 and the latest time make this row d-running's last sequence and the last event in time
    // order.
    db.prepare(
          "INSERT INTO local_run_events (id, workspace_id, run_id, turn_id, item_id, seq, schema_version, "
          "data, timestamp_ms) VALUES ('broken', ?, 'd-running', 'turn-d-running', NULL, 2, 2, '{not json', ?)")
        .bind(1, f.workspace_id)
        .bind(2, clock)
        .run();
  });
  f.store.save_message(f.workspace_id, ChatMessage{"m1", "user", "text", "go", "", 7});

  protocol::ConversationResponse c = f.store.conversation(f.workspace_id);
  EXPECT_EQ(c.messages, std::vector<ChatMessage>({{"m1", "user", "text", "go", "", 7}}));
  // The five runs append 2 + 3 + 2 + 2 + 2 = 11 events; the broken row makes 12.
  ASSERT_EQ(c.events.size(), 12u);
  EXPECT_EQ(c.events.front().run_id, "c-paused");  // events in time order
  // Its unparseable data gives a null event, but the row is still listed.
  EXPECT_EQ(c.events.back().event_id, "broken");
  EXPECT_EQ(c.events.back().event, nullptr);

  std::map<std::string, protocol::RunStatusResponse> by_id;
  std::vector<std::string> order;
  for (const auto& r : c.runs) {
    order.push_back(r.run_id);
    by_id[r.run_id] = r;
  }
  // Runs come sorted by run-id text, not by the order they were appended or their start times.
  EXPECT_EQ(order, (std::vector<std::string>{"a-cancelled", "b-finished", "c-paused", "d-running", "e-interrupted"}));
  for (const auto& r : runs) {
    const auto& status = by_id[r.run_id];
    EXPECT_EQ(status.state, r.state) << r.run_id;
    EXPECT_EQ(status.resumable, r.resumable) << r.run_id;
    EXPECT_EQ(status.turn_id, "turn-" + r.run_id);
    EXPECT_EQ(status.workspace_id, f.workspace_id);
  }
  // The unparseable row still counts, so its seq 2 beats tool_started's seq 1.
  EXPECT_EQ(by_id["d-running"].last_sequence, 2);
  // created_at is the first event's time and updated_at the last; the milliseconds appear only
  // when they are not zero.
  EXPECT_EQ(by_id["c-paused"].created_at, "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(by_id["c-paused"].updated_at, "2025-03-01T09:30:00.250+00:00");
}

TEST(ConversationTest, UnreadableDataIsANullEventThatStillCounts) {
  StoreFixture f;
  // Each text must fail to read: broken text, very deep nesting, a complete run_finished object
  // followed by more bytes (the length 48 keeps the NUL and what follows it), and the same object
  // behind a leading byte prefix.
  const std::string texts[] = {
      "{not json",
      std::string(600, '[') + std::string(600, ']'),  // deeper than outside JSON may nest
      std::string("{\"type\":\"run_finished\",\"max_rounds_reached\":false}\0x", 48),
      "\xEF\xBB\xBF{\"type\":\"run_finished\",\"max_rounds_reached\":false}",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    const std::string run = "run-" + std::to_string(i);
    f.store.append({f.workspace_id, run, "t"}, agent_core::RunStarted{});
    f.store.connection([&](sqlite::Database& db) {
      db.prepare(
            "INSERT INTO local_run_events (id, workspace_id, run_id, turn_id, item_id, seq, schema_version, "
            "data, timestamp_ms) VALUES (?, ?, ?, 't', NULL, 1, 2, ?, ?)")
          .bind(1, "bad-" + run)
          .bind(2, f.workspace_id)
          .bind(3, run)
          .bind(4, texts[i])
          .bind(5, base::now_ms() + 60000)  // after the run's first event
          .run();
    });
  }
  const auto c = f.store.conversation(f.workspace_id);
  for (const auto& e : c.events) {
    // An rfind at position 0 is a prefix test that picks out the hand-inserted rows.
    if (e.event_id.rfind("bad-", 0) == 0) {
      EXPECT_EQ(e.event, nullptr) << e.event_id;
    }
  }
  ASSERT_EQ(c.runs.size(), std::size(texts));
  for (const auto& r : c.runs) {
    // The null row still raises last_sequence to 1.
    EXPECT_EQ(r.last_sequence, 1) << r.run_id;
    EXPECT_EQ(r.state, RunState::running) << r.run_id;  // the unread finish plays no part
  }
}

TEST(ConversationTest, MessagesComeInTimeOrderAndReplaceByIdWithoutRuns) {
  StoreFixture f;
  f.store.save_message(f.workspace_id, ChatMessage{"m2", "assistant", "text", "second", "", 20});
  f.store.save_message(f.workspace_id, ChatMessage{"m1", "user", "text", "first", "p", 10});
  // The second save of m2 replaces the row whole, timestamp included, so m1 at 10 sorts before m2
  // at 30.
  f.store.save_message(f.workspace_id, ChatMessage{"m2", "assistant", "text", "second, edited", "", 30});
  const std::vector<ChatMessage> expected = {{"m1", "user", "text", "first", "p", 10},
                                             {"m2", "assistant", "text", "second, edited", "", 30}};
  EXPECT_EQ(f.store.messages(f.workspace_id), expected);
  // With no run events, the conversation holds just the messages, with empty runs and events.
  EXPECT_EQ(f.store.conversation(f.workspace_id), (protocol::ConversationResponse{expected, {}, {}}));
  // An unknown workspace id reads as an empty list, not an error.
  EXPECT_EQ(f.store.messages("local-0000000000000000"), std::vector<ChatMessage>{});
}

TEST(ConversationTest, TimesBeyondTheCalendarFallBackToNow) {
  StoreFixture f;
  auto env = f.store.append({f.workspace_id, "r", "t"}, agent_core::RunStarted{});
  // int64 max in milliseconds lies beyond the calendar the time formatting accepts.
  set_timestamp(f.store, "r", static_cast<std::int64_t>(env.sequence), std::numeric_limits<std::int64_t>::max());
  const std::string before = base::now_rfc3339();
  const auto status = f.store.conversation(f.workspace_id).runs.at(0);
  // created_at must be no earlier than the time read just before the call, and its year must start
  // with "20".
  EXPECT_GE(status.created_at, before);
  EXPECT_EQ(status.created_at.substr(0, 2), "20");
}

}  // namespace
}  // namespace tarnbeck::local
