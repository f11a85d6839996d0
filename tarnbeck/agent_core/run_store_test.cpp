#include "tarnbeck/agent_core/run_store.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tarnbeck/base/json_parse.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;

std::string describe(const RunSnapshot& s) {
  std::string calls;
  for (const auto& c : s.unfinished_tool_calls) {
    calls += fmt::format("{}:{}:{}:{}:{} ", c.tool_call_id, c.name,
                         c.arguments.dump(-1, ' ', false, json::error_handler_t::replace),
                         base::json::enum_text(c.retry_safety),
                         base::json::enum_text(c.side_effect));
  }
  return fmt::format(
      "last={} pending_step={} calls=[{}] inputs=[{}] has_events={} started={} terminal={} "
      "completed={} cancelled={} interrupted={} max_rounds={}",
      s.last_sequence ? std::to_string(*s.last_sequence) : "-",
      s.pending_model_step ? std::to_string(*s.pending_model_step) : "-", calls,
      fmt::join(s.pending_input_ids, ","), s.has_events, s.started, s.terminal, s.completed,
      s.cancelled, s.interrupted, s.max_rounds_reached);
}

AgentEventEnvelope env(std::uint64_t sequence, const AgentRunEvent& event) {
  return {2, "e", "r", "t", std::nullopt, sequence, 0, run_event_to_value(event)};
}
AgentEventEnvelope raw(std::uint64_t sequence, const char* event) {
  return {2, "e", "r", "t", std::nullopt, sequence, 0, json::parse(event)};
}

AgentRunEvent model_started(std::uint64_t step) {
  return ModelRequestStarted{{step, "openai_chat_completions", "m", 1, 0}};
}
AgentRunEvent model_completed(std::uint64_t step) {
  ModelRequestCompletedTrace t;
  t.step_index = step;
  return ModelRequestCompleted{t};
}
AgentRunEvent tool_started(const std::string& id, const std::string& name) {
  const auto [side_effect, retry_safety] = default_tool_semantics(name);
  return ToolCallStarted{{0, id, name, json{{"id", id}}, retry_safety, side_effect}};
}
AgentRunEvent tool_completed(const std::string& id) {
  return ToolCallCompleted{{id, "n", json::object(), json::object(), true, 1}};
}
AgentRunEvent queued(const std::string& id) { return InputQueued{id, json{{"role", "user"}}}; }

UnfinishedToolCall open_call(const std::string& id, const std::string& name) {
  const auto [side_effect, retry_safety] = default_tool_semantics(name);
  return {id, name, json{{"id", id}}, retry_safety, side_effect};
}

TEST(RunSnapshotTest, ReductionTable) {
  struct Case {
    const char* name;
    std::vector<AgentEventEnvelope> envelopes;
    RunSnapshot expected;
  };
  auto snap = [](auto&& fill) {
    RunSnapshot s;
    s.has_events = true;
    fill(s);
    return s;
  };
  const Case cases[] = {
      {"empty", {}, RunSnapshot{}},
      {"unreadable only still counts its sequence",
       {raw(4, R"({"type":"run_exploded"})")},
       [] {
         RunSnapshot s;
         s.last_sequence = 4;
         return s;
       }()},
      {"unreadable last keeps its sequence and skips its effect",
       {env(1, RunStarted{}), raw(9, R"({"type":"run_finished","max_rounds_reached":"no"})")},
       snap([](RunSnapshot& s) {
         s.last_sequence = 9;
         s.started = true;
       })},
      {"order given, not sorted",
       {env(5, StageChanged{RunStage::plan}), env(3, StageChanged{RunStage::execute})},
       snap([](RunSnapshot& s) { s.last_sequence = 3; })},
      {"a late completion of an earlier step leaves the open one",
       {env(0, model_started(2)), env(1, model_completed(1))},
       snap([](RunSnapshot& s) {
         s.last_sequence = 1;
         s.pending_model_step = 2;
       })},
      {"completion of the open step closes it",
       {env(0, model_started(2)), env(1, model_completed(2))},
       snap([](RunSnapshot& s) { s.last_sequence = 1; })},
      {"a restarted call closes with one completion; the rest sorted by id",
       {env(0, tool_started("A", "read_file")), env(1, tool_started("A", "run_command")),
        env(2, tool_completed("A")), env(3, tool_started("b", "write_file")),
        env(4, tool_started("B", "mystery")), env(5, tool_completed("never-started"))},
       snap([](RunSnapshot& s) {
         s.last_sequence = 5;
         s.unfinished_tool_calls = {open_call("B", "mystery"), open_call("b", "write_file")};
       })},
      {"a repeated start replaces the recorded call",
       {env(0, tool_started("A", "read_file")), env(1, tool_started("A", "apply_patch"))},
       snap([](RunSnapshot& s) {
         s.last_sequence = 1;
         s.unfinished_tool_calls = {open_call("A", "apply_patch")};
       })},
      {"inputs: queued twice, consumed once; unknown ids change nothing",
       {env(0, queued("X")), env(1, queued("Z")), env(2, queued("X")), env(3, queued("Y")),
        env(4, InputConsumed{{"X", "nope"}})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 4;
         s.pending_input_ids = {"Z", "Y"};
       })},
      {"step limit",
       {env(0, RunStarted{}), env(1, RunFinished{true})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 1;
         s.started = s.terminal = s.max_rounds_reached = true;
       })},
      {"finished with input left is not completed",
       {env(0, queued("X")), env(1, RunFinished{false})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 1;
         s.pending_input_ids = {"X"};
         s.terminal = true;
       })},
      {"flags accumulate until a resume",
       {env(0, RunCancelled{}), env(1, RunInterrupted{"r", true, {}}),
        env(2, RunFinished{false})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 2;
         s.terminal = s.cancelled = s.interrupted = s.completed = true;
       })},
      {"a later finish at the limit clears completed",
       {env(0, RunFinished{false}), env(1, RunFinished{true})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 1;
         s.terminal = s.max_rounds_reached = true;
       })},
      {"resume clears the ending, the open request and calls, keeps start and inputs",
       {env(0, RunStarted{}), env(1, queued("X")), env(2, model_started(0)),
        env(3, tool_started("A", "read_file")), env(4, RunCancelled{"u"}),
        env(5, RunFinished{true}), env(6, RunResumed{})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 6;
         s.started = true;
         s.pending_input_ids = {"X"};
       })},
      {"a resumed run is followed afresh",
       {env(0, tool_started("A", "read_file")), env(1, RunResumed{"retry"}),
        env(2, tool_started("C", "edit_file")), env(3, RunFinished{false})},
       snap([](RunSnapshot& s) {
         s.last_sequence = 3;
         s.unfinished_tool_calls = {open_call("C", "edit_file")};
         s.terminal = s.completed = true;
       })},
  };
  for (const Case& c : cases) {
    const RunSnapshot got = reduce_run_events(c.envelopes);
    EXPECT_EQ(got, c.expected) << c.name << "\n got:  " << describe(got)
                               << "\n want: " << describe(c.expected);
  }
}

TEST(RunSnapshotTest, AnEventTooDeepToCopyIsSkippedNotCrashedOn) {
  // Nested far past what a copy or print survives, built without recursing
  // as a lenient reader of stored data would have built it.
  json deep = json::array();
  json* innermost = &deep;
  for (int i = 1; i < 200000; ++i) innermost = &innermost->emplace_back(json::array());

  std::vector<AgentEventEnvelope> envelopes;
  envelopes.push_back(env(0, RunStarted{{json{{"role", "user"}}}}));
  envelopes.push_back(env(1, tool_started("deep", "read_file")));
  envelopes.back().event["trace"]["arguments"] = std::move(deep);
  envelopes.push_back(env(2, tool_started("c2", "read_file")));

  RunSnapshot expected;
  expected.last_sequence = 2;
  expected.has_events = expected.started = true;
  expected.unfinished_tool_calls = {open_call("c2", "read_file")};
  const RunSnapshot got = reduce_run_events(envelopes);
  EXPECT_EQ(got, expected) << describe(got);
}

// Keeps what a real store keeps: the text form in its rows, and numbering per
// run. Hands back envelopes with the value form.
class MemoryRunStore : public RunStore {
 public:
  struct Row {
    RunKey key;
    std::uint64_t seq;
    std::string data;
  };

  AgentEventEnvelope append(const RunKey& key, const AgentRunEvent& event) override {
    std::lock_guard lock(mutex_);
    std::uint64_t seq = 0;
    for (const Row& r : rows_) {
      if (r.key.workspace_id == key.workspace_id && r.key.run_id == key.run_id) seq = r.seq + 1;
    }
    rows_.push_back({key, seq, run_event_to_text(event)});
    return {2,           fmt::format("ev-{}", rows_.size()), key.run_id, key.turn_id,
            std::nullopt, seq, 0, run_event_to_value(event)};
  }

  // The envelopes of one run rebuilt from the stored text.
  std::vector<AgentEventEnvelope> load(const RunKey& key) const {
    std::lock_guard lock(mutex_);
    std::vector<AgentEventEnvelope> out;
    for (const Row& r : rows_) {
      if (r.key == key) {
        out.push_back({2, "", key.run_id, key.turn_id, std::nullopt, r.seq, 0,
                       base::parse_json_strict(r.data)});
      }
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Row> rows_;
};

TEST(RunStoreTest, StoredTextAndReturnedEnvelopesDescribeTheSameRun) {
  MemoryRunStore memory;
  RunStore& store = memory;
  const RunKey run{"local-1", "run-1", "turn-1"};
  const RunKey other{"local-1", "run-2", "turn-2"};

  std::vector<AgentEventEnvelope> returned;
  const AgentRunEvent events[] = {
      RunStarted{{json{{"role", "user"}, {"content", "go"}}}},
      queued("in-1"),
      model_started(0),
      tool_started("c1", "run_command"),
      RunInterrupted{"crash", true, {"c1"}},
      RunResumed{},
      InputConsumed{{"in-1"}},
      RunFinished{false},
  };
  for (const AgentRunEvent& e : events) {
    returned.push_back(store.append(run, e));
    store.append(other, RunCancelled{});
  }
  EXPECT_EQ(returned.back().sequence, 7u);

  const std::vector<AgentEventEnvelope> stored = memory.load(run);
  ASSERT_EQ(stored.size(), returned.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].event, returned[i].event) << i;
    EXPECT_EQ(run_event_from_value(stored[i].event), events[i]) << i;
  }
  RunSnapshot expected;
  expected.last_sequence = 7;
  expected.has_events = expected.started = expected.terminal = expected.completed = true;
  EXPECT_EQ(reduce_run_events(stored), expected) << describe(reduce_run_events(stored));
  EXPECT_EQ(reduce_run_events(returned), expected);
  EXPECT_TRUE(reduce_run_events(memory.load(other)).cancelled);
}

}  // namespace
}  // namespace tarnbeck::agent_core
