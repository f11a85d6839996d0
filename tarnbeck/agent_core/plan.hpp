#pragma once

// What a run is working towards: a goal, a plan of ordered items serving it,
// and the stage the run is in. The loop only carries these inside run events
// for tool executors that report them; nothing here interprets them.
//
//   std::string text = base::json::to_text(plan);       // declaration order
//   nlohmann::json value = base::json::to_value(plan);  // keys sorted
//   auto back = base::json::from_value<AgentPlan>(value);  // throws Error

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

enum class GoalStatus { active, completed, blocked, canceled };
enum class PlanStatus { draft, active, completed, superseded };
enum class PlanItemStatus { pending, in_progress, completed, blocked };
enum class RunStage { analyze, plan, execute, review };

struct AgentGoal {
  std::string id;  // plans refer to it by goal_id
  std::string title;
  GoalStatus status = GoalStatus::active;

  friend bool operator==(const AgentGoal&, const AgentGoal&) = default;
};

struct AgentPlanItem {
  std::string id;
  std::string text;
  PlanItemStatus status = PlanItemStatus::pending;
  // The executor's own ordering number. Items stay in list order whatever it
  // says: reordering them would rewrite what the executor reported.
  std::int64_t order = 0;

  friend bool operator==(const AgentPlanItem&, const AgentPlanItem&) = default;
};

struct AgentPlan {
  std::string id;
  std::optional<std::string> goal_id;
  PlanStatus status = PlanStatus::draft;
  std::int64_t revision = 0;
  std::vector<AgentPlanItem> items;

  friend bool operator==(const AgentPlan&, const AgentPlan&) = default;
};

constexpr auto json_enum(std::type_identity<GoalStatus>) {
  return base::json::EnumNames<GoalStatus, 4>{{
      {GoalStatus::active, "active"},
      {GoalStatus::completed, "completed"},
      {GoalStatus::blocked, "blocked"},
      {GoalStatus::canceled, "canceled"},
  }};
}

constexpr auto json_enum(std::type_identity<PlanStatus>) {
  return base::json::EnumNames<PlanStatus, 4>{{
      {PlanStatus::draft, "draft"},
      {PlanStatus::active, "active"},
      {PlanStatus::completed, "completed"},
      {PlanStatus::superseded, "superseded"},
  }};
}

constexpr auto json_enum(std::type_identity<PlanItemStatus>) {
  return base::json::EnumNames<PlanItemStatus, 4>{{
      {PlanItemStatus::pending, "pending"},
      {PlanItemStatus::in_progress, "in_progress"},
      {PlanItemStatus::completed, "completed"},
      {PlanItemStatus::blocked, "blocked"},
  }};
}

constexpr auto json_enum(std::type_identity<RunStage>) {
  return base::json::EnumNames<RunStage, 4>{{
      {RunStage::analyze, "analyze"},
      {RunStage::plan, "plan"},
      {RunStage::execute, "execute"},
      {RunStage::review, "review"},
  }};
}

// The agent's own enums are read a little more leniently than the protocol's:
// {"blocked": {}} too, which is how a unit case looks to writers that treat
// every case as a struct.
constexpr auto json_enum_options(std::type_identity<GoalStatus>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

constexpr auto json_enum_options(std::type_identity<PlanStatus>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

constexpr auto json_enum_options(std::type_identity<PlanItemStatus>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

constexpr auto json_enum_options(std::type_identity<RunStage>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

inline auto json_record(std::type_identity<AgentGoal>) {
  namespace j = base::json;
  using T = AgentGoal;
  return j::record<T>("AgentGoal",
                      j::required("id", &T::id),
                      j::required("title", &T::title),
                      j::required("status", &T::status));
}

inline auto json_record(std::type_identity<AgentPlanItem>) {
  namespace j = base::json;
  using T = AgentPlanItem;
  return j::record<T>("AgentPlanItem",
                      j::required("id", &T::id),
                      j::required("text", &T::text),
                      j::required("status", &T::status),
                      j::required("order", &T::order));
}

inline auto json_record(std::type_identity<AgentPlan>) {
  namespace j = base::json;
  using T = AgentPlan;
  return j::record<T>("AgentPlan",
                      j::required("id", &T::id),
                      j::optional("goal_id", &T::goal_id),
                      j::required("status", &T::status),
                      j::required("revision", &T::revision),
                      j::required("items", &T::items));
}

}  // namespace tarnbeck::agent_core
