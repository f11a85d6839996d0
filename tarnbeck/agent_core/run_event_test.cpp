#include "tarnbeck/agent_core/run_event.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/loop_helpers.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;

std::string print(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One event of every variant in value form, every field filled with something
// that differs from its default so that a dropped or swapped field shows.
const std::vector<std::string>& every_variant() {
  static const std::vector<std::string> events = {
      R"({"type":"context_prepared","trace":{"estimated_tokens":10,"max_context_tokens":200,"trigger_tokens":160,"history_message_count":3,"summary_present":true}})",
      R"({"type":"context_updated","trace":{"estimated_tokens":11,"max_context_tokens":201,"trigger_tokens":161,"history_message_count":4,"summary_present":false}})",
      R"({"type":"context_compacted","trace":{"start_timestamp":-1,"end_timestamp":5,"source_message_count":6,"estimated_tokens_before":700,"estimated_tokens_after":80,"max_context_tokens":900,"trigger_tokens":100,"summary":"earlier work","recovery_messages":[{"role":"user","content":"hi"}]}})",
      R"({"type":"skills_selected","trace":{"selected":[{"id":"s1","name":"Docs","description":"writes docs"}],"explicit_ids":["s1"]}})",
      R"({"type":"run_started","messages":[{"role":"system","content":"sys"},{"role":"user","content":"go"}]})",
      R"({"type":"run_resumed","reason":"user asked"})",
      R"({"type":"input_added","messages":[{"role":"user","content":"more"}]})",
      R"({"type":"input_queued","input_id":"in-1","message":{"role":"user","content":"later"}})",
      R"({"type":"input_consumed","input_ids":["in-1","in-2"]})",
      R"({"type":"model_request_started","trace":{"step_index":2,"provider":"openai_chat_completions","model":"m","message_count":4,"tool_count":6}})",
      R"({"type":"model_request_completed","trace":{"step_index":2,"provider":"openai_chat_completions","model":"m","duration_ms":-5,"finish_reason":"tool_calls","usage":{"prompt_tokens":10,"completion_tokens":null,"reasoning_tokens":1,"cache_read_tokens":null,"cache_write_tokens":-3,"total_tokens":20}}})",
      R"({"type":"step_finished","step":{"step_index":1,"model":"m","message_count":3,"tool_count":6,"duration_ms":42,"finish_reason":"stop","usage":null,"text":"done","assistant_message":{"role":"assistant","content":"done"},"tool_messages":[{"role":"tool","tool_call_id":"c1","content":"ok"}]}})",
      R"({"type":"tool_call_started","trace":{"step_index":0,"tool_call_id":"c1","name":"read_file","arguments":{"path":"a.txt"},"retry_safety":"safe","side_effect":"none"}})",
      R"({"type":"tool_call_completed","trace":{"tool_call_id":"c1","name":"read_file","arguments":{"path":"a.txt"},"result":{"content":"x"},"success":true,"duration_ms":7}})",
      R"({"type":"goal_updated","goal":{"id":"g","title":"ship","status":"canceled"}})",
      R"({"type":"plan_updated","plan":{"id":"p","goal_id":"g","status":"superseded","revision":3,"items":[{"id":"i2","text":"b","status":"in_progress","order":9},{"id":"i1","text":"a","status":"blocked","order":-1}]}})",
      R"({"type":"stage_changed","stage":"review"})",
      R"({"type":"run_interrupted","reason":"crash","retryable":true,"unfinished_tool_call_ids":["c2"]})",
      R"({"type":"run_cancelled","reason":"stop"})",
      R"({"type":"run_finished","max_rounds_reached":true})",
  };
  return events;
}

TEST(RunEventTest, EveryVariantRoundTripsThroughBothForms) {
  ASSERT_EQ(every_variant().size(), std::variant_size_v<AgentRunEvent>);
  for (std::size_t i = 0; i < every_variant().size(); ++i) {
    const json input = json::parse(every_variant()[i]);
    SCOPED_TRACE(print(input));
    const AgentRunEvent event = run_event_from_value(input);
    EXPECT_EQ(event.index(), i);
    EXPECT_EQ(run_event_type(event), input.at("type").get<std::string>());

    // Every key is written, so the value form gives back the input exactly.
    const json value = run_event_to_value(event);
    EXPECT_EQ(value, input);
    EXPECT_EQ(run_event_from_value(value), event);

    const std::string text = run_event_to_text(event);
    EXPECT_EQ(text.rfind(R"({"type":")" + input.at("type").get<std::string>() + "\",", 0), 0u)
        << text;
    EXPECT_EQ(run_event_from_value(json::parse(text)), event);

    const AgentRunEvent copy = event;  // deep: the loop keeps one, stores the other
    EXPECT_EQ(copy, event);
  }
}

TEST(RunEventTest, TextFollowsDeclarationOrderAndValueSortsKeys) {
  struct Case {
    AgentRunEvent event;
    std::string text;
    std::string printed_value;
  };
  const Case cases[] = {
      {RunFinished{false}, R"({"type":"run_finished","max_rounds_reached":false})",
       R"({"max_rounds_reached":false,"type":"run_finished"})"},
      {RunInterrupted{"boom", true, {"b", "a"}},
       R"({"type":"run_interrupted","reason":"boom","retryable":true,"unfinished_tool_call_ids":["b","a"]})",
       R"({"reason":"boom","retryable":true,"type":"run_interrupted","unfinished_tool_call_ids":["b","a"]})"},
      {RunResumed{}, R"({"type":"run_resumed","reason":null})",
       R"({"reason":null,"type":"run_resumed"})"},
      {RunCancelled{}, R"({"type":"run_cancelled","reason":null})",
       R"({"reason":null,"type":"run_cancelled"})"},
      // Free-form values keep sorted keys in the text form too; carried
      // records keep their own declaration order.
      {InputQueued{"q", json::parse(R"({"role":"user","content":"x"})")},
       R"({"type":"input_queued","input_id":"q","message":{"content":"x","role":"user"}})",
       R"({"input_id":"q","message":{"content":"x","role":"user"},"type":"input_queued"})"},
      {ToolCallCompleted{{"c", "run_command", json::object(), nullptr, false, 3}},
       R"({"type":"tool_call_completed","trace":{"tool_call_id":"c","name":"run_command","arguments":{},"result":null,"success":false,"duration_ms":3}})",
       R"({"trace":{"arguments":{},"duration_ms":3,"name":"run_command","result":null,"success":false,"tool_call_id":"c"},"type":"tool_call_completed"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_event_to_text(c.event), c.text);
    EXPECT_EQ(print(run_event_to_value(c.event)), c.printed_value);
  }
}

TEST(RunEventTest, ReadingFollowsTheEventRules) {
  const std::string all_names =
      "`context_prepared`, `context_updated`, `context_compacted`, `skills_selected`, "
      "`run_started`, `run_resumed`, `input_added`, `input_queued`, `input_consumed`, "
      "`model_request_started`, `model_request_completed`, `step_finished`, "
      "`tool_call_started`, `tool_call_completed`, `goal_updated`, `plan_updated`, "
      "`stage_changed`, `run_interrupted`, `run_cancelled`, `run_finished`";
  struct Case {
    std::string input;
    std::optional<AgentRunEvent> expected;  // nullopt: must fail with `error`
    std::string error;
  };
  const Case cases[] = {
      // Absent and null reasons are the same; a stray key is passed over.
      {R"({"type":"run_resumed"})", RunResumed{}, ""},
      {R"({"type":"run_resumed","reason":null,"sequence":4})", RunResumed{}, ""},
      {R"({"type":"run_cancelled","reason":"user"})", RunCancelled{"user"}, ""},
      {R"({"type":"run_cancelled","reason":7})", std::nullopt,
       "invalid type: integer `7`, expected a string"},
      // A null message is a message; a missing one is not.
      {R"({"type":"input_queued","input_id":"a","message":null})", InputQueued{"a", nullptr}, ""},
      {R"({"type":"input_queued","input_id":"a"})", std::nullopt, "missing field `message`"},
      {R"({"type":"input_consumed","input_ids":[]})", InputConsumed{}, ""},
      {R"({"type":"input_consumed"})", std::nullopt, "missing field `input_ids`"},
      {R"({"type":"run_interrupted"})", std::nullopt, "missing field `reason`"},
      {R"({"type":"run_interrupted","reason":"r","retryable":false})", std::nullopt,
       "missing field `unfinished_tool_call_ids`"},
      {R"({"type":"run_finished","max_rounds_reached":"true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"stage_changed","stage":"execute"})", StageChanged{RunStage::execute}, ""},
      // A start trace from before the classification existed: most cautious.
      {R"({"type":"tool_call_started","trace":{"step_index":1,"tool_call_id":"c","name":"n","arguments":null}})",
       ToolCallStarted{{1, "c", "n", nullptr, ToolRetrySafety::unsafe, ToolSideEffect::external}},
       ""},
      // The tag.
      {R"({"type":"RunFinished","max_rounds_reached":true})", std::nullopt,
       "unknown variant `RunFinished`, expected one of " + all_names},
      {R"({"max_rounds_reached":true})", std::nullopt, "missing field `type`"},
      {R"({"type":null})", std::nullopt, "invalid type: null"},
      {R"(null)", std::nullopt, "invalid type: null"},
      {R"("run_finished")", std::nullopt, "invalid type: string \"run_finished\""},
      // Positional form: the type, then every field, optional ones included.
      {R"(["run_finished",true])", RunFinished{true}, ""},
      {R"(["run_resumed",null])", RunResumed{}, ""},
      {R"(["input_queued","a",[1]])", InputQueued{"a", json::array({1})}, ""},
      {R"(["run_finished"])", std::nullopt,
       "invalid length 0, expected struct RunFinished with 1 element"},
      {R"(["run_resumed"])", std::nullopt,
       "invalid length 0, expected struct RunResumed with 1 element"},
      {R"(["run_interrupted","r"])", std::nullopt,
       "invalid length 1, expected struct RunInterrupted with 3 elements"},
      {R"(["run_finished",true,false])", std::nullopt,
       "invalid length 2, expected fewer elements in array"},
      {R"([])", std::nullopt, "missing field `type`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const json input = json::parse(c.input);
    if (c.expected) {
      EXPECT_EQ(run_event_from_value(input), *c.expected);
      continue;
    }
    try {
      run_event_from_value(input);
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(RunEventTest, EnvelopeTextMatchesTheProtocolForm) {
  static_assert(std::is_same_v<AgentEventEnvelope, protocol::RunEventEnvelope>);
  AgentEventEnvelope envelope{2, "e-1", "r-1", "t-1", std::nullopt, 7, -12,
                              run_event_to_value(RunFinished{false})};
  EXPECT_EQ(envelope_to_text(envelope),
            R"({"schema_version":2,"event_id":"e-1","run_id":"r-1","turn_id":"t-1",)"
            R"("item_id":null,"sequence":7,"timestamp_ms":-12,)"
            R"("event":{"max_rounds_reached":false,"type":"run_finished"}})");
  envelope.item_id = "call-1";
  envelope.sequence = 18446744073709551615u;
  envelope.event = nullptr;
  EXPECT_EQ(envelope_to_text(envelope),
            R"({"schema_version":2,"event_id":"e-1","run_id":"r-1","turn_id":"t-1",)"
            R"("item_id":"call-1","sequence":18446744073709551615,"timestamp_ms":-12,"event":null})");
}

// Whatever arguments a run accepts from a model must come back out of the
// store: the stored envelope is read from text under the record depth limit.
TEST(RunEventTest, ToolArgumentsAtTheModelDepthLimitReadBackFromAStoredEnvelope) {
  const std::string text = std::string(kMaxModelJsonDepth, '[') + std::string(kMaxModelJsonDepth, ']');
  const json arguments = parse_model_json_or_throw(text);
  const AgentEventEnvelope envelope{
      2, "e-1", "r-1", "t-1", "c1", 0, 1,
      run_event_to_value(ToolCallStarted{{0, "c1", "write_file", arguments, ToolRetrySafety::unsafe,
                                            ToolSideEffect::workspace}})};
  const auto back = base::json::from_text<AgentEventEnvelope>(envelope_to_text(envelope));
  EXPECT_EQ(back, envelope);
  EXPECT_EQ(run_event_from_value(back.event), run_event_from_value(envelope.event));
}

}  // namespace
}  // namespace tarnbeck::agent_core
