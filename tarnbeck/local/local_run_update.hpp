#pragma once

// What the local runner tells its subscribers (the shell forwards every one to
// the page): a stored run event, a piece of the final answer, the end of a
// run with its answer, or its failure. The JSON form is an object tagged by
// "type", the tag first:
//
//   {"type":"event","envelope":{...}}
//   {"type":"text","run_id":"…","text":"…"}
//   {"type":"finished","run_id":"…","content":"…"}
//   {"type":"failed","run_id":"…","message":"…"}

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::local {

// A run event, sent only once its row is stored.
struct LocalRunEvent {
  agent_core::AgentEventEnvelope envelope;
  bool operator==(const LocalRunEvent&) const = default;
};

// One streamed piece of the final answer.
struct LocalRunText {
  std::string run_id;
  std::string text;
  bool operator==(const LocalRunText&) const = default;
};

// The run ended and its answer is stored; content is the whole answer.
struct LocalRunFinished {
  std::string run_id;
  std::string content;
  bool operator==(const LocalRunFinished&) const = default;
};

// The run ended with an error; message is its display text.
struct LocalRunFailed {
  std::string run_id;
  std::string message;
  bool operator==(const LocalRunFailed&) const = default;
};

using LocalRunUpdate = std::variant<LocalRunEvent, LocalRunText, LocalRunFinished, LocalRunFailed>;

// The run an update belongs to.
const std::string& update_run_id(const LocalRunUpdate& update);

// Compact JSON, "type" first, the envelope's event with its keys sorted.
// Never throws.
std::string local_run_update_to_text(const LocalRunUpdate& update);

inline auto json_record(std::type_identity<LocalRunEvent>) {
  namespace j = base::json;
  using R = LocalRunEvent;
  return j::record<R>("LocalRunEvent", j::required("envelope", &R::envelope));
}
inline auto json_record(std::type_identity<LocalRunText>) {
  namespace j = base::json;
  using R = LocalRunText;
  return j::record<R>("LocalRunText", j::required("run_id", &R::run_id), j::required("text", &R::text));
}
inline auto json_record(std::type_identity<LocalRunFinished>) {
  namespace j = base::json;
  using R = LocalRunFinished;
  return j::record<R>("LocalRunFinished", j::required("run_id", &R::run_id),
                      j::required("content", &R::content));
}
inline auto json_record(std::type_identity<LocalRunFailed>) {
  namespace j = base::json;
  using R = LocalRunFailed;
  return j::record<R>("LocalRunFailed", j::required("run_id", &R::run_id),
                      j::required("message", &R::message));
}
inline auto json_tagged(std::type_identity<LocalRunUpdate>) {
  return base::json::tagged<LocalRunUpdate>("type", "LocalRunUpdate",
                                            {"event", "text", "finished", "failed"});
}

}  // namespace tarnbeck::local
