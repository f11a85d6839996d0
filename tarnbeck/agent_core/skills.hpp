#pragma once

// Which skills a run selected. Nothing here selects skills; the records only
// travel inside run events, through base::json like every record:
//
//   std::string text = base::json::to_text(trace);       // declaration order
//   nlohmann::json value = base::json::to_value(trace);  // keys sorted
//   auto back = base::json::from_value<SkillSelectionTrace>(value);  // throws Error

#include <string>
#include <type_traits>
#include <vector>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

struct AgentSkillSummary {
  std::string id;
  std::string name;
  std::string description;

  friend bool operator==(const AgentSkillSummary&, const AgentSkillSummary&) = default;
};

struct SkillSelectionTrace {
  std::vector<AgentSkillSummary> selected;  // in selection order
  std::vector<std::string> explicit_ids;    // the ids that were asked for by name

  friend bool operator==(const SkillSelectionTrace&, const SkillSelectionTrace&) = default;
};

inline auto json_record(std::type_identity<AgentSkillSummary>) {
  namespace j = base::json;
  using T = AgentSkillSummary;
  return j::record<T>("AgentSkillSummary",
                      j::required("id", &T::id),
                      j::required("name", &T::name),
                      j::required("description", &T::description));
}

inline auto json_record(std::type_identity<SkillSelectionTrace>) {
  namespace j = base::json;
  using T = SkillSelectionTrace;
  return j::record<T>("SkillSelectionTrace",
                      j::required("selected", &T::selected),
                      j::required("explicit_ids", &T::explicit_ids));
}

}  // namespace tarnbeck::agent_core
