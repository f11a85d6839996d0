/*
 * Records for conversations, runs and run events, each paired with a json_record entry that names
 * its keys in written order and marks each key as required, optional or defaulted, plus a name
 * table for RunState. In records_test, a missing optional key is read as nullopt and null is
 * accepted; a missing defaulted key takes the member's default, but null is refused unless the
 * type holds it; a required key must be present. Writers emit every key in the listed order, and
 * an empty optional is written as null.
 */
#pragma once

// Conversation and run records: what the cloud service sends about runs, and
// what the local store rebuilds for local workspaces in the same shape.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::protocol {

struct ChatMessage {
  std::string id;
  std::string role;
  // The key is "type", not the member's name.
  std::string message_type;  // key "type"
  std::string content;
  std::string payload;
  // Milliseconds since the Unix epoch.
  std::int64_t timestamp = 0;
  bool operator==(const ChatMessage&) const = default;
};

// Written and read only by the exact names in json_enum below. Other spellings, including a
// capitalised "Queued", are refused.
enum class RunState { queued, running, waiting_for_input, paused, completed, cancelled, interrupted, failed };

struct RunStatusResponse {
  std::string run_id;
  std::string turn_id;
  std::string workspace_id;
  RunState state = RunState::queued;
  bool resumable = false;
  // Optional: may be left out or given as null, and is written as null when empty.
  std::optional<std::int64_t> last_sequence;
  std::string created_at;
  std::string updated_at;
  bool operator==(const RunStatusResponse&) const = default;
};

struct RunEventEnvelope {
  // 16 bits unsigned; a reader given 70000 fails rather than truncating it.
  std::uint16_t schema_version = 0;
  std::string event_id;
  std::string run_id;
  std::string turn_id;
  // Defaulted: a missing key leaves nullopt, and nullopt is written as null.
  std::optional<std::string> item_id;
  // Unsigned, so a negative sequence in the input is refused.
  std::uint64_t sequence = 0;
  std::int64_t timestamp_ms = 0;
  // The run event itself, never looked into here; null is a value.
  nlohmann::json event;
  bool operator==(const RunEventEnvelope&) const = default;
};

struct RunEventsResponse {
  std::vector<RunEventEnvelope> events;
  // Optional rather than defaulted, so an explicit null is accepted as well as a missing key.
  std::optional<std::int64_t> next_sequence;
  bool terminal = false;
  bool operator==(const RunEventsResponse&) const = default;
};

struct ConversationResponse {
  std::vector<ChatMessage> messages;
  std::vector<RunStatusResponse> runs;
  // Defaulted: a missing key gives an empty list, while null is refused because a vector cannot
  // hold it.
  std::vector<RunEventEnvelope> events;
  bool operator==(const ConversationResponse&) const = default;
};

struct StartRunRequest {
  std::string content;
  std::optional<std::string> lang;
  // Required even though it is a list: a request without the key fails to read.
  std::vector<std::string> attachment_ids;
  std::optional<std::string> client_message_id;
  std::optional<std::string> idempotency_key;
  bool operator==(const StartRunRequest&) const = default;
};

struct StartRunResponse {
  std::string run_id;
  std::string turn_id;
  RunState state = RunState::queued;
  bool operator==(const StartRunResponse&) const = default;
};

struct QueueRunInputRequest {
  std::string content;
  std::optional<std::string> client_input_id;
  bool operator==(const QueueRunInputRequest&) const = default;
};

struct QueueRunInputResponse {
  std::string input_id;
  bool accepted = false;
  bool operator==(const QueueRunInputResponse&) const = default;
};

// The 8 must equal the number of pairs. The table's order is the order in which the reader lists
// valid names when a value is not one of them.
constexpr auto json_enum(std::type_identity<RunState>) {
  return base::json::EnumNames<RunState, 8>{{{RunState::queued, "queued"},
                                             {RunState::running, "running"},
                                             {RunState::waiting_for_input, "waiting_for_input"},
                                             {RunState::paused, "paused"},
                                             {RunState::completed, "completed"},
                                             {RunState::cancelled, "cancelled"},
                                             {RunState::interrupted, "interrupted"},
                                             {RunState::failed, "failed"}}};
}

// payload is defaulted but not last, so the object form may omit it while the array form must
// carry all six values.
inline auto json_record(std::type_identity<ChatMessage>) {
  namespace j = base::json;
  using R = ChatMessage;
  return j::record<R>("ChatMessage", j::required("id", &R::id), j::required("role", &R::role),
                      j::required("type", &R::message_type), j::required("content", &R::content),
                      j::defaulted("payload", &R::payload), j::required("timestamp", &R::timestamp));
}

inline auto json_record(std::type_identity<RunStatusResponse>) {
  namespace j = base::json;
  using R = RunStatusResponse;
  return j::record<R>("RunStatusResponse", j::required("run_id", &R::run_id),
                      j::required("turn_id", &R::turn_id),
                      j::required("workspace_id", &R::workspace_id), j::required("state", &R::state),
                      j::required("resumable", &R::resumable),
                      j::optional("last_sequence", &R::last_sequence),
                      j::required("created_at", &R::created_at),
                      j::required("updated_at", &R::updated_at));
}

// event is required and holds any JSON value, so null counts as present and only a missing key
// fails.
inline auto json_record(std::type_identity<RunEventEnvelope>) {
  namespace j = base::json;
  using R = RunEventEnvelope;
  return j::record<R>("RunEventEnvelope", j::required("schema_version", &R::schema_version),
                      j::required("event_id", &R::event_id), j::required("run_id", &R::run_id),
                      j::required("turn_id", &R::turn_id), j::defaulted("item_id", &R::item_id),
                      j::required("sequence", &R::sequence),
                      j::required("timestamp_ms", &R::timestamp_ms), j::required("event", &R::event));
}

inline auto json_record(std::type_identity<RunEventsResponse>) {
  namespace j = base::json;
  using R = RunEventsResponse;
  return j::record<R>("RunEventsResponse", j::required("events", &R::events),
                      j::optional("next_sequence", &R::next_sequence),
                      j::required("terminal", &R::terminal));
}

// events is the last key and is defaulted, so an array of two values (messages and runs) is read
// as a complete record.
inline auto json_record(std::type_identity<ConversationResponse>) {
  namespace j = base::json;
  using R = ConversationResponse;
  return j::record<R>("ConversationResponse", j::required("messages", &R::messages),
                      j::required("runs", &R::runs), j::defaulted("events", &R::events));
}

inline auto json_record(std::type_identity<StartRunRequest>) {
  namespace j = base::json;
  using R = StartRunRequest;
  return j::record<R>("StartRunRequest", j::required("content", &R::content),
                      j::optional("lang", &R::lang), j::required("attachment_ids", &R::attachment_ids),
                      j::optional("client_message_id", &R::client_message_id),
                      j::optional("idempotency_key", &R::idempotency_key));
}

inline auto json_record(std::type_identity<StartRunResponse>) {
  namespace j = base::json;
  using R = StartRunResponse;
  return j::record<R>("StartRunResponse", j::required("run_id", &R::run_id),
                      j::required("turn_id", &R::turn_id), j::required("state", &R::state));
}

inline auto json_record(std::type_identity<QueueRunInputRequest>) {
  namespace j = base::json;
  using R = QueueRunInputRequest;
  return j::record<R>("QueueRunInputRequest", j::required("content", &R::content),
                      j::optional("client_input_id", &R::client_input_id));
}

inline auto json_record(std::type_identity<QueueRunInputResponse>) {
  namespace j = base::json;
  using R = QueueRunInputResponse;
  return j::record<R>("QueueRunInputResponse", j::required("input_id", &R::input_id),
                      j::required("accepted", &R::accepted));
}

}  // namespace tarnbeck::protocol
