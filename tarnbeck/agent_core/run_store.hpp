#pragma once

// Where the run events of a run are kept, and the state of a run rebuilt from
// them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/agent_core/tool_semantics.hpp"

namespace tarnbeck::agent_core {

// One run in a run store.
struct RunKey {
  std::string workspace_id;
  std::string run_id;
  std::string turn_id;  // in a local run: the id of the user message that started it

  friend bool operator==(const RunKey&, const RunKey&) = default;
};

// Persists the events of runs. Implementations serialise their own storage;
// append may be called from any thread.
class RunStore {
 public:
  virtual ~RunStore() = default;
  // Returns the envelope as stored. Throws tarnbeck::Error when the event
  // could not be stored, and then nothing of it is kept: the caller ends the
  // run on that error, so a half-stored event would outlive the run's failure.
  virtual AgentEventEnvelope append(const RunKey& key, const AgentRunEvent& event) = 0;
};

// A tool call that was started and never completed, as its start recorded it.
struct UnfinishedToolCall {
  std::string tool_call_id;
  std::string name;
  nlohmann::json arguments;
  ToolRetrySafety retry_safety = ToolRetrySafety::unsafe;
  ToolSideEffect side_effect = ToolSideEffect::external;

  friend bool operator==(const UnfinishedToolCall&, const UnfinishedToolCall&) = default;
};

struct RunSnapshot {
  // Sequence of the last envelope reduced, readable or not.
  std::optional<std::uint64_t> last_sequence;
  // Step of a model request started and not completed.
  std::optional<std::uint64_t> pending_model_step;
  // Ascending byte order of tool_call_id.
  std::vector<UnfinishedToolCall> unfinished_tool_calls;
  // Queued and not consumed, in the order first queued.
  std::vector<std::string> pending_input_ids;
  bool has_events = false;  // at least one event could be read
  bool started = false;
  // The flags below describe the run since its last resumption.
  bool terminal = false;
  bool completed = false;  // finished within the step limit, no input left
  bool cancelled = false;
  bool interrupted = false;
  bool max_rounds_reached = false;

  friend bool operator==(const RunSnapshot&, const RunSnapshot&) = default;
};

// Open tool calls by id while a reduction runs.
using OpenToolCalls = std::map<std::string, UnfinishedToolCall>;

// Folds envelopes, in the order given, into the state of their run. Events
// that do not read are skipped silently. Never throws.
RunSnapshot reduce_run_events(const std::vector<AgentEventEnvelope>& envelopes);

// The two halves of reduce_run_events, for callers that fold as they go.
void apply_event(RunSnapshot& snapshot, OpenToolCalls& open_calls, const AgentRunEvent& event);
RunSnapshot finish_snapshot(RunSnapshot snapshot, OpenToolCalls open_calls);

}  // namespace tarnbeck::agent_core
