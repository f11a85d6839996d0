/*
 * Checks the JSON forms of the three step trace records: text in declaration order, values with
 * sorted keys, and reading from both object and array forms. The read cases cover the defaults a
 * start trace takes when it lacks its classification, usage given as missing or null, and the
 * beginnings of the error messages for bad input. Each read case either must yield an expected
 * record or must throw an Error with a given message start.
 */
#include "tarnbeck/agent_core/step_traces.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;
namespace j = base::json;

// A compact dump that leaves non-ASCII text as is. Invalid UTF-8 is replaced instead of making
// dump throw, so a failing check can still print.
std::string print(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The negative duration checks that duration_ms stays signed. usage sets only prompt_tokens, so
// its other counters are written as null.
AgentStepTrace sample_step() {
  AgentStepTrace s;
  s.step_index = 3;
  s.model = "m";
  s.message_count = 5;
  s.tool_count = 6;
  s.duration_ms = -5;
  s.finish_reason = "tool_calls";
  s.usage = LlmUsage{};
  s.usage->prompt_tokens = 10;
  s.text = "hi";
  s.assistant_message = json::parse(R"({"role":"assistant","content":"hi"})");
  s.tool_messages = {json::parse(R"({"role":"tool","tool_call_id":"c","content":"ok"})")};
  return s;
}

TEST(StepTracesTest, TextFollowsDeclarationOrderAndValueSortsKeys) {
  // The result was built as {"b":1,"a":2} yet prints sorted in both forms. Declaration order
  // covers only the record's own fields; nested JSON keeps nlohmann's sorted object order.
  const ToolCallTrace call{"c1", "read_file", json::parse(R"({"path":"a"})"),
                           json::parse(R"({"b":1,"a":2})"), true, 12};
  EXPECT_EQ(j::to_text(call),
            R"({"tool_call_id":"c1","name":"read_file","arguments":{"path":"a"},)"
            R"("result":{"a":2,"b":1},"success":true,"duration_ms":12})");
  EXPECT_EQ(print(j::to_value(call)),
            R"({"arguments":{"path":"a"},"duration_ms":12,"name":"read_file",)"
            R"("result":{"a":2,"b":1},"success":true,"tool_call_id":"c1"})");

  // The classification enums are written as their lowercase text names.
  const ToolCallStartTrace start{0, "c1", "write_file", json::object(),
                                 ToolRetrySafety::idempotent, ToolSideEffect::workspace};
  EXPECT_EQ(j::to_text(start),
            R"({"step_index":0,"tool_call_id":"c1","name":"write_file","arguments":{},)"
            R"("retry_safety":"idempotent","side_effect":"workspace"})");

  AgentStepTrace step = sample_step();
  EXPECT_EQ(j::to_text(step),
            R"({"step_index":3,"model":"m","message_count":5,"tool_count":6,"duration_ms":-5,)"
            R"("finish_reason":"tool_calls","usage":{"prompt_tokens":10,"completion_tokens":null,)"
            R"("reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,)"
            R"("total_tokens":null},"text":"hi","assistant_message":{"content":"hi","role":"assistant"},)"
            R"("tool_messages":[{"content":"ok","role":"tool","tool_call_id":"c"}]})");
  // Without usage, the text form still carries the key, as null, between finish_reason and text.
  step.usage.reset();
  EXPECT_NE(j::to_text(step).find(R"("finish_reason":"tool_calls","usage":null,"text":"hi")"),
            std::string::npos);
}

TEST(StepTracesTest, ReadingFollowsTheFieldRules) {
  using Check = std::function<void(const json&)>;
  // Every AgentStepTrace field except usage, so cases can append usage or leave it out.
  const std::string step_fields =
      R"("step_index":3,"model":"m","message_count":5,"tool_count":6,"duration_ms":-5,)"
      R"("finish_reason":"tool_calls","text":"hi","assistant_message":{"role":"assistant","content":"hi"},)"
      R"("tool_messages":[{"role":"tool","tool_call_id":"c","content":"ok"}])";
  AgentStepTrace no_usage = sample_step();
  no_usage.usage.reset();

  struct Case {
    std::string input;
    Check read;          // reads the input and checks what came out
    std::string error;   // when non-empty: the read must fail with this start
  };
  // Each maker returns a check that reads the value as its record and compares it with the
  // expected one. In error cases the read throws first, so the expected record there is never
  // compared.
  auto start_is = [](ToolCallStartTrace expected) -> Check {
    return [expected](const json& v) {
      EXPECT_EQ(j::from_value<ToolCallStartTrace>(v), expected);
    };
  };
  auto call_is = [](ToolCallTrace expected) -> Check {
    return [expected](const json& v) { EXPECT_EQ(j::from_value<ToolCallTrace>(v), expected); };
  };
  auto step_is = [](AgentStepTrace expected) -> Check {
    return [expected](const json& v) { EXPECT_EQ(j::from_value<AgentStepTrace>(v), expected); };
  };
  // cautious holds the two defaults that a missing classification reads as. safe_5 is what the
  // five-element array gives, with side_effect still defaulted.
  const ToolCallStartTrace cautious{1, "c", "n", json::array(), ToolRetrySafety::unsafe,
                                    ToolSideEffect::external};
  const ToolCallStartTrace safe_5{1, "c", "n", json::array(), ToolRetrySafety::safe,
                                  ToolSideEffect::external};

  // Array forms may omit trailing defaulted fields but not required ones, and may not run long;
  // object forms ignore unknown keys. Defaulted fields refuse null, enum names match
  // case-sensitively, and u64 fields refuse -1 and 2.0. ToolCallTrace accepts null for arguments
  // and result, but success must be a real boolean. For AgentStepTrace, usage may be missing or
  // null in an object, but an array must give it in place, here as null.
  const Case cases[] = {
      // Older start traces lack the classification, in both forms.
      {R"({"step_index":1,"tool_call_id":"c","name":"n","arguments":[],"extra":{"x":1}})",
       start_is(cautious), ""},
      {R"([1,"c","n",[]])", start_is(cautious), ""},
      {R"([1,"c","n",[],"safe"])", start_is(safe_5), ""},
      {R"([1,"c","n",[],"safe","external"])", start_is(safe_5), ""},
      {R"([1,"c","n"])", start_is(cautious),
       "invalid length 3, expected struct ToolCallStartTrace with 6 elements"},
      {R"([1,"c","n",[],"safe","none",0])", start_is(cautious), "invalid length"},
      // A null is not the default.
      {R"({"step_index":1,"tool_call_id":"c","name":"n","arguments":[],"retry_safety":null})",
       start_is(cautious), "invalid type: null"},
      {R"({"step_index":1,"tool_call_id":"c","name":"n","arguments":[],"side_effect":"Workspace"})",
       start_is(cautious), "unknown variant `Workspace`"},
      {R"({"step_index":-1,"tool_call_id":"c","name":"n","arguments":[]})", start_is(cautious),
       "invalid value: integer `-1`, expected u64"},
      {R"({"step_index":2.0,"tool_call_id":"c","name":"n","arguments":[]})", start_is(cautious),
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"tool_call_id":"c","name":"n","arguments":[]})", start_is(cautious),
       "missing field `step_index`"},
      {R"("c")", start_is(cautious), "invalid type: string \"c\", expected struct ToolCallStartTrace"},

      {R"({"tool_call_id":"c","name":"n","arguments":null,"result":null,"success":false,"duration_ms":-5})",
       call_is({"c", "n", nullptr, nullptr, false, -5}), ""},
      {R"(["c","n",{},{},true,1])", call_is({"c", "n", json::object(), json::object(), true, 1}), ""},
      {R"(["c","n",{},{},true])", call_is({}),
       "invalid length 5, expected struct ToolCallTrace with 6 elements"},
      {R"({"tool_call_id":"c","name":"n","arguments":{},"result":{},"success":false})", call_is({}),
       "missing field `duration_ms`"},
      {R"({"tool_call_id":"c","name":"n","arguments":{},"result":{},"success":1,"duration_ms":0})",
       call_is({}), "invalid type: integer `1`, expected a boolean"},
      {R"(null)", call_is({}), "invalid type: null, expected struct ToolCallTrace"},

      // usage: missing and null are both "none reported".
      {"{" + step_fields + "}", step_is(no_usage), ""},
      {"{" + step_fields + R"(,"usage":null})", step_is(no_usage), ""},
      {"{" + step_fields + R"(,"usage":{"prompt_tokens":10}})", step_is(sample_step()), ""},
      {R"([3,"m",5,6,-5,"tool_calls",null,"hi",{"role":"assistant","content":"hi"},[{"role":"tool","tool_call_id":"c","content":"ok"}]])",
       step_is(no_usage), ""},
      {R"([3,"m",5,6,-5,"tool_calls"])", step_is(no_usage),
       "invalid length 6, expected struct AgentStepTrace with 10 elements"},
      {R"({"step_index":3})", step_is(no_usage), "missing field `model`"},
      {"{" + step_fields + R"(,"usage":{"prompt_tokens":1.5}})", step_is(no_usage),
       "invalid type: floating point `1.5`, expected i64"},
  };
  for (const Case& c : cases) {
    // Labels any failure below with the input text.
    SCOPED_TRACE(c.input);
    const json input = json::parse(c.input);
    // No error expected: the check both reads the value and compares it.
    if (c.error.empty()) {
      c.read(input);
      continue;
    }
    try {
      c.read(input);
      // Reached only when the read did not throw.
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      // rfind at position 0 is a prefix test: the message must start with the expected text, so a
      // case may give only its beginning.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core
