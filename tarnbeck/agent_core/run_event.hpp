#pragma once

// The run event: every reported step of an agent run travels as one of these.
// The loop builds them, the run store keeps them (the text form in its rows,
// the value form in the envelope it hands back) and the snapshot reads them
// back. An event is a plain value: copying one copies every string, list,
// JSON value and carried record, so a copy shares nothing with its source.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_traces.hpp"
#include "tarnbeck/agent_core/plan.hpp"
#include "tarnbeck/agent_core/skills.hpp"
#include "tarnbeck/agent_core/step_traces.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/protocol/conversation.hpp"

namespace tarnbeck::agent_core {

struct ContextPrepared {
  ContextWindowTrace trace;
  friend bool operator==(const ContextPrepared&, const ContextPrepared&) = default;
};
struct ContextUpdated {
  ContextWindowTrace trace;
  friend bool operator==(const ContextUpdated&, const ContextUpdated&) = default;
};
struct ContextCompacted {
  ContextCompactionTrace trace;
  friend bool operator==(const ContextCompacted&, const ContextCompacted&) = default;
};
struct SkillsSelected {
  SkillSelectionTrace trace;
  friend bool operator==(const SkillsSelected&, const SkillsSelected&) = default;
};
// The whole conversation the run starts from.
struct RunStarted {
  std::vector<nlohmann::json> messages;
  friend bool operator==(const RunStarted&, const RunStarted&) = default;
};
struct RunResumed {
  std::optional<std::string> reason;
  friend bool operator==(const RunResumed&, const RunResumed&) = default;
};
// Chat messages added to a running conversation.
struct InputAdded {
  std::vector<nlohmann::json> messages;
  friend bool operator==(const InputAdded&, const InputAdded&) = default;
};
struct InputQueued {
  std::string input_id;
  nlohmann::json message;  // null is a message like any other
  friend bool operator==(const InputQueued&, const InputQueued&) = default;
};
struct InputConsumed {
  std::vector<std::string> input_ids;
  friend bool operator==(const InputConsumed&, const InputConsumed&) = default;
};
struct ModelRequestStarted {
  ModelRequestStartTrace trace;
  friend bool operator==(const ModelRequestStarted&, const ModelRequestStarted&) = default;
};
struct ModelRequestCompleted {
  ModelRequestCompletedTrace trace;
  friend bool operator==(const ModelRequestCompleted&, const ModelRequestCompleted&) = default;
};
struct StepFinished {
  AgentStepTrace step;
  friend bool operator==(const StepFinished&, const StepFinished&) = default;
};
struct ToolCallStarted {
  ToolCallStartTrace trace;
  friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
struct ToolCallCompleted {
  ToolCallTrace trace;
  friend bool operator==(const ToolCallCompleted&, const ToolCallCompleted&) = default;
};
struct GoalUpdated {
  AgentGoal goal;
  friend bool operator==(const GoalUpdated&, const GoalUpdated&) = default;
};
struct PlanUpdated {
  AgentPlan plan;
  friend bool operator==(const PlanUpdated&, const PlanUpdated&) = default;
};
struct StageChanged {
  RunStage stage{};
  friend bool operator==(const StageChanged&, const StageChanged&) = default;
};
struct RunInterrupted {
  std::string reason;
  bool retryable = false;
  std::vector<std::string> unfinished_tool_call_ids;
  friend bool operator==(const RunInterrupted&, const RunInterrupted&) = default;
};
struct RunCancelled {
  std::optional<std::string> reason;
  friend bool operator==(const RunCancelled&, const RunCancelled&) = default;
};
// max_rounds_reached: the step limit ended the run.
struct RunFinished {
  bool max_rounds_reached = false;
  friend bool operator==(const RunFinished&, const RunFinished&) = default;
};

// The order is the order of the "type" names in read errors; keep it.
using AgentRunEvent =
    std::variant<ContextPrepared, ContextUpdated, ContextCompacted, SkillsSelected, RunStarted,
                 RunResumed, InputAdded, InputQueued, InputConsumed, ModelRequestStarted,
                 ModelRequestCompleted, StepFinished, ToolCallStarted, ToolCallCompleted,
                 GoalUpdated, PlanUpdated, StageChanged, RunInterrupted, RunCancelled,
                 RunFinished>;

// The event as a JSON value (keys sorted once printed). Never throws.
nlohmann::json run_event_to_value(const AgentRunEvent& event);
// Compact text: "type" first, then the fields in declaration order. Never throws.
std::string run_event_to_text(const AgentRunEvent& event);
// Object or positional array form; throws tarnbeck::Error on anything else.
AgentRunEvent run_event_from_value(const nlohmann::json& value);
// The "type" name of the event, e.g. "run_finished".
std::string_view run_event_type(const AgentRunEvent& event);

// One stored run event, its `event` as run_event_to_value wrote it. It is the
// protocol's run event envelope itself rather than a look-alike: the page and
// the cloud side read stored and cloud envelopes alike, and one type is what
// keeps the two forms from drifting apart.
using AgentEventEnvelope = protocol::RunEventEnvelope;

// Compact text with the keys in declaration order and `event` last. Never throws.
std::string envelope_to_text(const AgentEventEnvelope& envelope);

// ---------------------------------------------------------------------------
// Declarations for base::json.

#define TARNBECK_EVENT_RECORD(Type, ...)                               \
  inline auto json_record(std::type_identity<Type>) {                  \
    namespace j = base::json;                                          \
    using T = Type;                                                    \
    return j::record<T>(#Type, __VA_ARGS__);                           \
  }

TARNBECK_EVENT_RECORD(ContextPrepared, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(ContextUpdated, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(ContextCompacted, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(SkillsSelected, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(RunStarted, j::required("messages", &T::messages))
TARNBECK_EVENT_RECORD(RunResumed, j::optional("reason", &T::reason))
TARNBECK_EVENT_RECORD(InputAdded, j::required("messages", &T::messages))
TARNBECK_EVENT_RECORD(InputQueued, j::required("input_id", &T::input_id),
                      j::required("message", &T::message))
TARNBECK_EVENT_RECORD(InputConsumed, j::required("input_ids", &T::input_ids))
TARNBECK_EVENT_RECORD(ModelRequestStarted, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(ModelRequestCompleted, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(StepFinished, j::required("step", &T::step))
TARNBECK_EVENT_RECORD(ToolCallStarted, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(ToolCallCompleted, j::required("trace", &T::trace))
TARNBECK_EVENT_RECORD(GoalUpdated, j::required("goal", &T::goal))
TARNBECK_EVENT_RECORD(PlanUpdated, j::required("plan", &T::plan))
TARNBECK_EVENT_RECORD(StageChanged, j::required("stage", &T::stage))
TARNBECK_EVENT_RECORD(RunInterrupted, j::required("reason", &T::reason),
                      j::required("retryable", &T::retryable),
                      j::required("unfinished_tool_call_ids", &T::unfinished_tool_call_ids))
TARNBECK_EVENT_RECORD(RunCancelled, j::optional("reason", &T::reason))
TARNBECK_EVENT_RECORD(RunFinished, j::required("max_rounds_reached", &T::max_rounds_reached))

#undef TARNBECK_EVENT_RECORD

inline auto json_tagged(std::type_identity<AgentRunEvent>) {
  return base::json::tagged<AgentRunEvent>(
      "type", "AgentRunEvent",
      {"context_prepared", "context_updated", "context_compacted", "skills_selected",
       "run_started", "run_resumed", "input_added", "input_queued", "input_consumed",
       "model_request_started", "model_request_completed", "step_finished",
       "tool_call_started", "tool_call_completed", "goal_updated", "plan_updated",
       "stage_changed", "run_interrupted", "run_cancelled", "run_finished"});
}

}  // namespace tarnbeck::agent_core
