#pragma once

// What one run of the loop did: each finished step, each tool call about to
// run, and each finished tool call. They travel inside run events, so each has
// the two written forms of every record (text in declaration order, and a JSON
// value) and a reader from a JSON value, all through base::json:
//
//   std::string text = base::json::to_text(trace);
//   nlohmann::json value = base::json::to_value(trace);
//   auto back = base::json::from_value<ToolCallTrace>(value);  // throws Error

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_traces.hpp"
#include "tarnbeck/agent_core/tool_semantics.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

// One finished tool call; built by the tool executor.
struct ToolCallTrace {
  std::string tool_call_id;
  std::string name;
  nlohmann::json arguments;
  nlohmann::json result;
  bool success = false;
  std::int64_t duration_ms = 0;

  friend bool operator==(const ToolCallTrace&, const ToolCallTrace&) = default;
};

// One tool call the model asked for, recorded before it runs. Events stored
// before the classification existed lack the two last fields; they read as
// the most cautious values so that a resumed run never repeats such a call
// as if it were harmless.
struct ToolCallStartTrace {
  std::uint64_t step_index = 0;
  std::string tool_call_id;
  std::string name;
  nlohmann::json arguments;
  ToolRetrySafety retry_safety = ToolRetrySafety::unsafe;
  ToolSideEffect side_effect = ToolSideEffect::external;

  friend bool operator==(const ToolCallStartTrace&, const ToolCallStartTrace&) = default;
};

// One finished loop step: its model request, the answer and the tool
// messages the step produced.
struct AgentStepTrace {
  std::uint64_t step_index = 0;
  std::string model;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  std::int64_t duration_ms = 0;
  std::string finish_reason;
  std::optional<LlmUsage> usage;  // absent when the model reported none
  std::string text;
  nlohmann::json assistant_message;
  std::vector<nlohmann::json> tool_messages;

  friend bool operator==(const AgentStepTrace&, const AgentStepTrace&) = default;
};

inline auto json_record(std::type_identity<ToolCallTrace>) {
  namespace j = base::json;
  using T = ToolCallTrace;
  return j::record<T>("ToolCallTrace",
                      j::required("tool_call_id", &T::tool_call_id),
                      j::required("name", &T::name),
                      j::required("arguments", &T::arguments),
                      j::required("result", &T::result),
                      j::required("success", &T::success),
                      j::required("duration_ms", &T::duration_ms));
}

inline auto json_record(std::type_identity<ToolCallStartTrace>) {
  namespace j = base::json;
  using T = ToolCallStartTrace;
  return j::record<T>("ToolCallStartTrace",
                      j::required("step_index", &T::step_index),
                      j::required("tool_call_id", &T::tool_call_id),
                      j::required("name", &T::name),
                      j::required("arguments", &T::arguments),
                      j::defaulted("retry_safety", &T::retry_safety, ToolRetrySafety::unsafe),
                      j::defaulted("side_effect", &T::side_effect, ToolSideEffect::external));
}

inline auto json_record(std::type_identity<AgentStepTrace>) {
  namespace j = base::json;
  using T = AgentStepTrace;
  return j::record<T>("AgentStepTrace",
                      j::required("step_index", &T::step_index),
                      j::required("model", &T::model),
                      j::required("message_count", &T::message_count),
                      j::required("tool_count", &T::tool_count),
                      j::required("duration_ms", &T::duration_ms),
                      j::required("finish_reason", &T::finish_reason),
                      j::optional("usage", &T::usage),
                      j::required("text", &T::text),
                      j::required("assistant_message", &T::assistant_message),
                      j::required("tool_messages", &T::tool_messages));
}

}  // namespace tarnbeck::agent_core
