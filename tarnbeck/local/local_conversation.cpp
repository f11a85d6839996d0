#include <cstdint>
#include <limits>
#include <map>
#include <variant>

#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/json_parse.hpp"
#include "tarnbeck/base/time.hpp"
#include "tarnbeck/local/local_store.hpp"

namespace tarnbeck::local {

namespace {

using agent_core::AgentEventEnvelope;
using protocol::RunEventEnvelope;
using protocol::RunState;

// A stored event's text as a JSON value; text that does not parse (a row
// damaged or written by something else) is the null event, which the run's
// reduction skips while still counting its sequence.
nlohmann::json event_from_data(std::string_view data) {
  try {
    return base::parse_json_strict(data);
  } catch (const Error&) {
    return nullptr;
  }
}

std::optional<std::string> item_id_of(const agent_core::AgentRunEvent& event) {
  if (auto* started = std::get_if<agent_core::ToolCallStarted>(&event)) return started->trace.tool_call_id;
  if (auto* completed = std::get_if<agent_core::ToolCallCompleted>(&event)) return completed->trace.tool_call_id;
  return std::nullopt;
}

// Years 0000 to 9999 are what an RFC 3339 time can say.
constexpr std::int64_t kFirstWritableMs = -62167219200000;   // 0000-01-01T00:00:00
constexpr std::int64_t kLastWritableMs = 253402300799999;    // 9999-12-31T23:59:59.999

std::string time_of_ms(std::int64_t ms) {
  if (ms < kFirstWritableMs || ms > kLastWritableMs) return base::now_rfc3339();
  return base::rfc3339_from_ms(ms);
}

RunState state_of(const agent_core::RunSnapshot& s) {
  if (s.cancelled) return RunState::cancelled;
  if (s.interrupted) return RunState::interrupted;
  if (s.completed) return RunState::completed;
  if (s.max_rounds_reached) return RunState::paused;
  return RunState::running;
}

protocol::RunStatusResponse run_status(std::string_view workspace_id,
                                       const std::vector<RunEventEnvelope>& events) {
  agent_core::RunSnapshot snapshot = agent_core::reduce_run_events(events);
  protocol::RunStatusResponse status;
  status.run_id = events.front().run_id;
  status.turn_id = events.front().turn_id;
  status.workspace_id = std::string(workspace_id);
  status.state = state_of(snapshot);
  status.resumable = status.state == RunState::paused || status.state == RunState::interrupted;
  // Stored sequences are signed; one that reads back above the signed range
  // was negative on disk and names no position.
  if (snapshot.last_sequence &&
      *snapshot.last_sequence <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    status.last_sequence = static_cast<std::int64_t>(*snapshot.last_sequence);
  }
  status.created_at = time_of_ms(events.front().timestamp_ms);
  status.updated_at = time_of_ms(events.back().timestamp_ms);
  return status;
}

}  // namespace

void LocalStore::save_message(std::string_view workspace_id, const protocol::ChatMessage& message) const {
  connection([&](sqlite::Database& db) {
    db.prepare(
          "INSERT OR REPLACE INTO local_messages ("
          "id, workspace_id, role, type, content, payload, timestamp, created_at"
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, message.id)
        .bind(2, workspace_id)
        .bind(3, message.role)
        .bind(4, message.message_type)
        .bind(5, message.content)
        .bind(6, message.payload)
        .bind(7, message.timestamp)
        .bind(8, base::now_rfc3339())
        .run();
  });
}

std::vector<protocol::ChatMessage> LocalStore::messages(std::string_view workspace_id) const {
  return connection([&](sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT id, role, type, content, payload, timestamp "
        "FROM local_messages WHERE workspace_id = ? ORDER BY timestamp ASC");
    stmt.bind(1, workspace_id);
    std::vector<protocol::ChatMessage> out;
    while (stmt.step()) {
      out.push_back(protocol::ChatMessage{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                                          stmt.column_text(3), stmt.column_text(4), stmt.column_int64(5)});
    }
    return out;
  });
}

AgentEventEnvelope LocalStore::append(const agent_core::RunKey& key, const agent_core::AgentRunEvent& event) {
  // Everything that does not need the database is done before the lock, so
  // that concurrent runs wait on each other for the two statements only.
  AgentEventEnvelope envelope;
  envelope.schema_version = kRunEventSchemaVersion;
  envelope.event_id = base::new_uuid_v4();
  envelope.run_id = key.run_id;
  envelope.turn_id = key.turn_id;
  envelope.item_id = item_id_of(event);
  envelope.event = agent_core::run_event_to_value(event);
  std::string data = agent_core::run_event_to_text(event);

  connection([&](sqlite::Database& db) {
    // The sequence read and the insert it decides are one transaction under
    // one hold of the lock: no other append can take the same number, and a
    // crash between them leaves neither.
    sqlite::Transaction tx(db);
    std::int64_t seq = 0;
    {
      // Reset before the insert: a read left open would keep the commit's
      // log from being reused.
      auto next = db.cached(
          "SELECT COALESCE(MAX(seq), -1) + 1 FROM local_run_events WHERE workspace_id = ? AND run_id = ?");
      next.bind(1, key.workspace_id).bind(2, key.run_id);
      next.step();
      seq = next.column_int64(0);
    }
    envelope.sequence = static_cast<std::uint64_t>(seq);
    // Taken under the lock, so that within a run time never goes backwards
    // against the sequence.
    envelope.timestamp_ms = base::now_ms();
    db.cached(
          "INSERT INTO local_run_events ("
          "id, workspace_id, run_id, turn_id, item_id, seq, schema_version, data, timestamp_ms"
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, envelope.event_id)
        .bind(2, key.workspace_id)
        .bind(3, key.run_id)
        .bind(4, key.turn_id)
        .bind(5, envelope.item_id)
        .bind(6, seq)
        .bind(7, std::int64_t{kRunEventSchemaVersion})
        .bind(8, data)
        .bind(9, envelope.timestamp_ms)
        .run();
    tx.commit();
  });
  return envelope;
}

protocol::ConversationResponse LocalStore::conversation(std::string_view workspace_id) const {
  protocol::ConversationResponse out;
  out.messages = messages(workspace_id);
  connection([&](sqlite::Database& db) {
    auto stmt = db.prepare(
        "SELECT id, run_id, turn_id, item_id, seq, schema_version, data, timestamp_ms "
        "FROM local_run_events WHERE workspace_id = ? ORDER BY timestamp_ms ASC, seq ASC");
    stmt.bind(1, workspace_id);
    while (stmt.step()) {
      RunEventEnvelope e;
      e.event_id = stmt.column_text(0);
      e.run_id = stmt.column_text(1);
      e.turn_id = stmt.column_text(2);
      e.item_id = stmt.column_optional_text(3);
      e.sequence = static_cast<std::uint64_t>(stmt.column_int64(4));
      e.schema_version = static_cast<std::uint16_t>(stmt.column_int64(5));
      e.event = event_from_data(stmt.column_text(6));
      e.timestamp_ms = stmt.column_int64(7);
      out.events.push_back(std::move(e));
    }
    // Grouped in run-id text order; each group keeps the time order above.
    // The envelopes move into their group for the reduction and back again,
    // since copying every event value costs as much as reading it.
    std::map<std::string, std::vector<std::size_t>> runs;
    for (std::size_t i = 0; i < out.events.size(); ++i) runs[out.events[i].run_id].push_back(i);
    std::vector<RunEventEnvelope> group;
    for (const auto& [run_id, indexes] : runs) {
      group.clear();
      for (std::size_t i : indexes) group.push_back(std::move(out.events[i]));
      out.runs.push_back(run_status(workspace_id, group));
      for (std::size_t k = 0; k < indexes.size(); ++k) out.events[indexes[k]] = std::move(group[k]);
    }
  });
  return out;
}

}  // namespace tarnbeck::local
