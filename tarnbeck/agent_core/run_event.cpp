#include "tarnbeck/agent_core/run_event.hpp"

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
  return base::json::to_text(envelope);
}

}  // namespace tarnbeck::agent_core
