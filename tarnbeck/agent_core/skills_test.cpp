/*
 * Checks how the two skill records read from JSON arrays and objects, the error texts for bad
 * input, their two written forms, and round trips through a value, parsed text and text.
 */
#include "tarnbeck/agent_core/skills.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/record_test_support.hpp"

namespace tarnbeck::agent_core {
namespace {

namespace json = base::json;

using tarnbeck::testing::reread;
using tarnbeck::testing::run_read_cases;

TEST(SkillRecordsJson, ReadsFromValues) {
  const auto summary = &reread<AgentSkillSummary>;
  const auto selection = &reread<SkillSelectionTrace>;
  // Arrays are read by position in declaration order, objects by key in any order, and unknown
  // keys such as "version" are ignored. A short array, a missing field or a wrong type fails.
  // Entries of selected may mix the array and object forms.
  run_read_cases({
      {R"(["s1","Search","finds things"])", summary, R"({"id":"s1","name":"Search","description":"finds things"})"},
      {R"({"description":"d","version":2,"name":"n","id":"i"})", summary, R"({"id":"i","name":"n","description":"d"})"},
      {R"(["s1","Search"])", summary, "invalid length 2, expected struct AgentSkillSummary with 3 elements"},
      {R"({"id":"i","name":"n"})", summary, "missing field `description`"},
      {R"({"selected":[["a","A",""],{"id":"b","name":"B","description":"x"}],"explicit_ids":["b"]})", selection,
       R"({"selected":[{"id":"a","name":"A","description":""},{"id":"b","name":"B","description":"x"}],"explicit_ids":["b"]})"},
      {R"([[],[]])", selection, R"({"selected":[],"explicit_ids":[]})"},
      {R"({"selected":[]})", selection, "missing field `explicit_ids`"},
      {R"({"selected":[],"explicit_ids":[1]})", selection, "invalid type: integer `1`, expected a string"},
      {R"({"selected":{},"explicit_ids":[]})", selection, "invalid type: map, expected a sequence"},
      {R"({"selected":["a"],"explicit_ids":[]})", selection, R"(invalid type: string "a", expected struct AgentSkillSummary)"},
      {R"([[]])", selection, "invalid length 1, expected struct SkillSelectionTrace with 2 elements"},
      {R"(null)", selection, "invalid type: null, expected struct SkillSelectionTrace"},
  });
}

TEST(SkillRecordsJson, WritesBothFormsAndRoundTrips) {
  // The embedded quotes check that string content is escaped in both written forms.
  const SkillSelectionTrace trace{{{"a", "Alpha", "first"}, {"b", "Beta", "second \"quoted\""}}, {}};
  const std::string text = json::to_text(trace);
  EXPECT_EQ(text,
            R"({"selected":[{"id":"a","name":"Alpha","description":"first"},)"
            R"({"id":"b","name":"Beta","description":"second \"quoted\""}],"explicit_ids":[]})");
  // to_value sorts keys, so explicit_ids comes before selected, and description before id.
  EXPECT_EQ(json::dump(json::to_value(trace)),
            R"({"explicit_ids":[],"selected":[{"description":"first","id":"a","name":"Alpha"},)"
            R"({"description":"second \"quoted\"","id":"b","name":"Beta"}]})");

  SkillSelectionTrace with_ids = trace;
  with_ids.explicit_ids = {"b", "a"};
  // Both an empty and a non-empty explicit_ids list must survive each of the three routes
  // unchanged.
  for (const auto& t : {trace, with_ids}) {
    EXPECT_EQ(json::from_value<SkillSelectionTrace>(json::to_value(t)), t);
    EXPECT_EQ(json::from_value<SkillSelectionTrace>(nlohmann::json::parse(json::to_text(t))), t);
    EXPECT_EQ(json::from_text<SkillSelectionTrace>(json::to_text(t)), t);
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core
