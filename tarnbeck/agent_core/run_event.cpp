#include "tarnbeck/agent_core/run_event.hpp"

#include "tarnbeck/protocol/conversation.hpp"

namespace tarnbeck::agent_core {

nlohmann::json run_event_to_value(const AgentRunEvent& event) {
  return base::json::to_value(event);
}

std::string run_event_to_text(const AgentRunEvent& event) {
  return base::json::to_text(event);
}

AgentRunEvent run_event_from_value(const nlohmann::json& value) {
  return base::json::from_value<AgentRunEvent>(value);
}

std::string_view run_event_type(const AgentRunEvent& event) {
  return json_tagged(std::type_identity<AgentRunEvent>{}).tags[event.index()];
}

std::string envelope_to_text(const AgentEventEnvelope& envelope) {
  // Written by the protocol's own writer: the page and the cloud side read
  // stored and cloud envelopes alike, so the two forms must not drift apart.
  return base::json::to_text(protocol::RunEventEnvelope{
      envelope.schema_version, envelope.event_id, envelope.run_id, envelope.turn_id,
      envelope.item_id, envelope.sequence, envelope.timestamp_ms, envelope.event});
}

}  // namespace tarnbeck::agent_core
