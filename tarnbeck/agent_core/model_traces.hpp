#pragma once

// The model side of a run: what the endpoint reported a request cost, each
// model request of a step as it starts and as its answer ends, and the two
// context records (window estimate, history compaction).
//
// Every record goes through base::json, like all records:
//
//   std::string text = base::json::to_text(trace);       // declaration order
//   nlohmann::json value = base::json::to_value(trace);  // keys sorted
//   auto back = base::json::from_value<ModelRequestStartTrace>(value);  // throws Error
//   auto same = base::json::from_text<ModelRequestStartTrace>(text);    // throws Error

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

// Token counts of one model request. Every count is whatever the endpoint
// said, never computed here: endpoints differ in which ones they report, and
// a made-up zero would read as a real figure.
struct LlmUsage {
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
  std::optional<std::int64_t> reasoning_tokens;  // part of the completion
  std::optional<std::int64_t> cache_read_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> total_tokens;

  friend bool operator==(const LlmUsage&, const LlmUsage&) = default;
};

// One model request of a loop step, recorded as it is sent.
struct ModelRequestStartTrace {
  std::uint64_t step_index = 0;
  std::string provider;
  std::string model;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;

  friend bool operator==(const ModelRequestStartTrace&, const ModelRequestStartTrace&) = default;
};

// The same request once its streamed answer has been read to the end.
struct ModelRequestCompletedTrace {
  std::uint64_t step_index = 0;
  std::string provider;
  std::string model;
  std::int64_t duration_ms = 0;
  std::string finish_reason;
  std::optional<LlmUsage> usage;  // the last usage reported, if any

  friend bool operator==(const ModelRequestCompletedTrace&,
                         const ModelRequestCompletedTrace&) = default;
};

// An estimate of a run's context window.
struct ContextWindowTrace {
  std::uint64_t estimated_tokens = 0;
  std::uint64_t max_context_tokens = 0;
  std::uint64_t trigger_tokens = 0;
  std::uint64_t history_message_count = 0;
  bool summary_present = false;

  friend bool operator==(const ContextWindowTrace&, const ContextWindowTrace&) = default;
};

// One compaction of the conversation history.
struct ContextCompactionTrace {
  std::int64_t start_timestamp = 0;
  std::int64_t end_timestamp = 0;
  std::uint64_t source_message_count = 0;
  std::uint64_t estimated_tokens_before = 0;
  std::uint64_t estimated_tokens_after = 0;
  std::uint64_t max_context_tokens = 0;
  std::uint64_t trigger_tokens = 0;
  std::string summary;
  // Chat messages carried with the compaction. A record without the key has
  // none; a null in its place is a damaged record and is refused, not emptied.
  std::vector<nlohmann::json> recovery_messages;

  friend bool operator==(const ContextCompactionTrace&, const ContextCompactionTrace&) = default;
};

inline auto json_record(std::type_identity<LlmUsage>) {
  namespace j = base::json;
  using T = LlmUsage;
  return j::record<T>("LlmUsage",
                      j::optional("prompt_tokens", &T::prompt_tokens),
                      j::optional("completion_tokens", &T::completion_tokens),
                      j::optional("reasoning_tokens", &T::reasoning_tokens),
                      j::optional("cache_read_tokens", &T::cache_read_tokens),
                      j::optional("cache_write_tokens", &T::cache_write_tokens),
                      j::optional("total_tokens", &T::total_tokens));
}

inline auto json_record(std::type_identity<ModelRequestStartTrace>) {
  namespace j = base::json;
  using T = ModelRequestStartTrace;
  return j::record<T>("ModelRequestStartTrace",
                      j::required("step_index", &T::step_index),
                      j::required("provider", &T::provider),
                      j::required("model", &T::model),
                      j::required("message_count", &T::message_count),
                      j::required("tool_count", &T::tool_count));
}

inline auto json_record(std::type_identity<ModelRequestCompletedTrace>) {
  namespace j = base::json;
  using T = ModelRequestCompletedTrace;
  return j::record<T>("ModelRequestCompletedTrace",
                      j::required("step_index", &T::step_index),
                      j::required("provider", &T::provider),
                      j::required("model", &T::model),
                      j::required("duration_ms", &T::duration_ms),
                      j::required("finish_reason", &T::finish_reason),
                      j::optional("usage", &T::usage));
}

inline auto json_record(std::type_identity<ContextWindowTrace>) {
  namespace j = base::json;
  using T = ContextWindowTrace;
  return j::record<T>("ContextWindowTrace",
                      j::required("estimated_tokens", &T::estimated_tokens),
                      j::required("max_context_tokens", &T::max_context_tokens),
                      j::required("trigger_tokens", &T::trigger_tokens),
                      j::required("history_message_count", &T::history_message_count),
                      j::required("summary_present", &T::summary_present));
}

inline auto json_record(std::type_identity<ContextCompactionTrace>) {
  namespace j = base::json;
  using T = ContextCompactionTrace;
  return j::record<T>("ContextCompactionTrace",
                      j::required("start_timestamp", &T::start_timestamp),
                      j::required("end_timestamp", &T::end_timestamp),
                      j::required("source_message_count", &T::source_message_count),
                      j::required("estimated_tokens_before", &T::estimated_tokens_before),
                      j::required("estimated_tokens_after", &T::estimated_tokens_after),
                      j::required("max_context_tokens", &T::max_context_tokens),
                      j::required("trigger_tokens", &T::trigger_tokens),
                      j::required("summary", &T::summary),
                      j::defaulted("recovery_messages", &T::recovery_messages));
}

}  // namespace tarnbeck::agent_core
