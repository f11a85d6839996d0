#include "tarnbeck/agent_core/plan.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/record_test_support.hpp"

namespace tarnbeck::agent_core {
namespace {

namespace json = base::json;

using tarnbeck::testing::expect_round_trips;
using tarnbeck::testing::reread;
using tarnbeck::testing::run_read_cases;

TEST(PlanRecordsJson, ReadsFromValues) {
  const auto goal = &reread<AgentGoal>;
  const auto item = &reread<AgentPlanItem>;
  const auto plan = &reread<AgentPlan>;
  const auto stage = &reread<RunStage>;
  run_read_cases({
      // Goals and their status names, exact and one-l "canceled" only.
      {R"({"id":"g","title":"Ship","status":"canceled"})", goal, R"({"id":"g","title":"Ship","status":"canceled"})"},
      {R"(["g","Ship",{"blocked":null}])", goal, R"({"id":"g","title":"Ship","status":"blocked"})"},
      {R"(["g","Ship",{"completed":{}}])", goal, R"({"id":"g","title":"Ship","status":"completed"})"},
      {R"({"id":"g","title":"Ship","status":"cancelled"})", goal,
       "unknown variant `cancelled`, expected one of `active`, `completed`, `blocked`, `canceled`"},
      {R"({"id":"g","title":"Ship","status":0})", goal, "invalid type: integer `0`, expected string or map"},
      {R"(["g","Ship"])", goal, "invalid length 2, expected struct AgentGoal with 3 elements"},
      {R"({"id":"g","status":"active"})", goal, "missing field `title`"},

      // Items: underscore spelling only; order signed, integral.
      {R"({"id":"i","text":"t","status":"in_progress","order":-1})", item,
       R"({"id":"i","text":"t","status":"in_progress","order":-1})"},
      {R"({"id":"i","text":"t","status":"in-progress","order":1})", item,
       "unknown variant `in-progress`, expected one of `pending`, `in_progress`, `completed`, `blocked`"},
      {R"({"id":"i","text":"t","status":"IN_PROGRESS","order":1})", item,
       "unknown variant `IN_PROGRESS`, expected one of `pending`, `in_progress`, `completed`, `blocked`"},
      {R"({"id":"i","text":"t","status":"pending","order":2.0})", item,
       "invalid type: floating point `2.0`, expected i64"},
      {R"(["i","t","pending"])", item, "invalid length 3, expected struct AgentPlanItem with 4 elements"},

      // Plans: goal_id optional, items required but may be empty, list order kept.
      {R"({"id":"p","status":"draft","revision":0,"items":[]})", plan,
       R"({"id":"p","goal_id":null,"status":"draft","revision":0,"items":[]})"},
      {R"(["p",null,"superseded",3,[["b","B","completed",2],{"id":"a","text":"A","status":"pending","order":1}]])", plan,
       R"({"id":"p","goal_id":null,"status":"superseded","revision":3,"items":[{"id":"b","text":"B","status":"completed","order":2},{"id":"a","text":"A","status":"pending","order":1}]})"},
      {R"({"id":"p","goal_id":"g","status":"active","revision":1})", plan, "missing field `items`"},
      {R"(["p","g","active",1])", plan, "invalid length 4, expected struct AgentPlan with 5 elements"},
      {R"({"id":"p","goal_id":7,"status":"active","revision":1,"items":[]})", plan,
       "invalid type: integer `7`, expected a string"},
      {R"({"id":"p","status":"active","revision":1,"items":[{"id":"a"}]})", plan, "missing field `text`"},
      {R"({"id":"p","status":"Active","revision":1,"items":[]})", plan,
       "unknown variant `Active`, expected one of `draft`, `active`, `completed`, `superseded`"},
      {R"("plan")", plan, R"(invalid type: string "plan", expected struct AgentPlan)"},

      // A stage is a bare name.
      {R"("execute")", stage, R"("execute")"},
      {R"({"review":{}})", stage, R"("review")"},
      {R"("Execute")", stage, "unknown variant `Execute`, expected one of `analyze`, `plan`, `execute`, `review`"},
      {R"(["plan"])", stage, "invalid type: sequence, expected string or map"},
      {R"({"plan":null,"review":null})", stage, "invalid value: map, expected map with a single key"},
  });
}

AgentPlan rich_plan() {
  return AgentPlan{"plan-1",
                   "goal-1",
                   PlanStatus::active,
                   4,
                   {{"i2", "write tests", PlanItemStatus::in_progress, 20},
                    {"i1", "read code", PlanItemStatus::completed, 10}}};
}

TEST(PlanRecordsJson, WritesBothForms) {
  const AgentPlan p = rich_plan();
  EXPECT_EQ(json::to_text(p),
            R"({"id":"plan-1","goal_id":"goal-1","status":"active","revision":4,"items":[)"
            R"({"id":"i2","text":"write tests","status":"in_progress","order":20},)"
            R"({"id":"i1","text":"read code","status":"completed","order":10}]})");
  EXPECT_EQ(json::dump(json::to_value(p)),
            R"({"goal_id":"goal-1","id":"plan-1","items":[)"
            R"({"id":"i2","order":20,"status":"in_progress","text":"write tests"},)"
            R"({"id":"i1","order":10,"status":"completed","text":"read code"}],"revision":4,"status":"active"})");
  EXPECT_EQ(json::to_text(AgentGoal{"g", "Ship", GoalStatus::canceled}),
            R"({"id":"g","title":"Ship","status":"canceled"})");
  EXPECT_EQ(json::to_value(RunStage::analyze), "analyze");
}

TEST(PlanRecordsJson, EveryStatusAndStageRoundTrips) {
  for (auto s : {GoalStatus::active, GoalStatus::completed, GoalStatus::blocked, GoalStatus::canceled}) {
    expect_round_trips(AgentGoal{"g", "t", s});
  }
  for (auto s : {PlanItemStatus::pending, PlanItemStatus::in_progress, PlanItemStatus::completed,
                 PlanItemStatus::blocked}) {
    expect_round_trips(AgentPlanItem{"i", "t", s, -7});
  }
  for (auto s : {PlanStatus::draft, PlanStatus::active, PlanStatus::completed, PlanStatus::superseded}) {
    AgentPlan p = rich_plan();
    p.status = s;
    expect_round_trips(p);
  }
  expect_round_trips(AgentPlan{"p", std::nullopt, PlanStatus::draft, 0, {}});
  for (auto s : {RunStage::analyze, RunStage::plan, RunStage::execute, RunStage::review}) {
    expect_round_trips(s);
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core
