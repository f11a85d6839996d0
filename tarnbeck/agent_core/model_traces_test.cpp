/*
 * Checks how the five model trace records read from and write to JSON through base::json.
 * run_read_cases takes rows of input, reader and expected outcome, where the outcome is either the
 * record written back as text or the exact error words. Further tests fix the declaration-ordered
 * text form against the key-sorted value form and check round trips through both forms with
 * expect_round_trips. The last test checks that the text reader refuses a duplicate key and names
 * its position.
 */
#include "tarnbeck/agent_core/model_traces.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/record_test_support.hpp"

namespace tarnbeck::agent_core {
namespace {

namespace json = base::json;

using tarnbeck::testing::expect_round_trips;
using tarnbeck::testing::reread;
using tarnbeck::testing::run_read_cases;

TEST(ModelTracesJson, ReadsFromValues) {
  // Taking the address of each reread instantiation lets every row name the record type it reads.
  const auto usage = &reread<LlmUsage>;
  const auto start = &reread<ModelRequestStartTrace>;
  const auto done = &reread<ModelRequestCompletedTrace>;
  const auto window = &reread<ContextWindowTrace>;
  const auto compaction = &reread<ContextCompactionTrace>;
  // Arrays are read by position in declaration order. One element short fails with "invalid
  // length"; one too many fails with "expected fewer elements". Unknown keys such as "cost" and
  // "extra" are ignored. A signed field like duration_ms accepts -5, while the unsigned step_index
  // refuses -1. ContextCompactionTrace accepts an 8-element array because its last field is
  // defaulted, but refuses 7 elements. In the last row, the messages come back with keys sorted.
  run_read_cases({
      // LlmUsage: every count optional, null or missing alike; signed.
      {R"({"prompt_tokens":10})", usage,
       R"({"prompt_tokens":10,"completion_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"total_tokens":null})"},
      {R"({"prompt_tokens":-3,"total_tokens":null,"cost":{"usd":0.5}})", usage,
       R"({"prompt_tokens":-3,"completion_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"total_tokens":null})"},
      {R"([1,2,3,null,null,6])", usage,
       R"({"prompt_tokens":1,"completion_tokens":2,"reasoning_tokens":3,"cache_read_tokens":null,"cache_write_tokens":null,"total_tokens":6})"},
      {R"([1,2,3,4,5])", usage, "invalid length 5, expected struct LlmUsage with 6 elements"},
      {R"({"prompt_tokens":1.0})", usage, "invalid type: floating point `1.0`, expected i64"},
      {R"({"prompt_tokens":9223372036854775808})", usage,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("usage")", usage, R"(invalid type: string "usage", expected struct LlmUsage)"},

      // ModelRequestStartTrace: all required, unsigned counts.
      {R"({"tool_count":6,"model":"m","step_index":0,"provider":"p","message_count":2,"extra":[1]})", start,
       R"({"step_index":0,"provider":"p","model":"m","message_count":2,"tool_count":6})"},
      {R"({"step_index":0,"provider":"p","model":"m","message_count":2})", start, "missing field `tool_count`"},
      {R"({"step_index":-1,"provider":"p","model":"m","message_count":2,"tool_count":6})", start,
       "invalid value: integer `-1`, expected u64"},
      {R"({"step_index":2.0,"provider":"p","model":"m","message_count":2,"tool_count":6})", start,
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"step_index":0,"provider":7,"model":"m","message_count":2,"tool_count":6})", start,
       "invalid type: integer `7`, expected a string"},
      {R"(5)", start, "invalid type: integer `5`, expected struct ModelRequestStartTrace"},

      // ModelRequestCompletedTrace: usage missing and null both mean none.
      {R"({"step_index":1,"provider":"p","model":"m","duration_ms":-5,"finish_reason":"stop"})", done,
       R"({"step_index":1,"provider":"p","model":"m","duration_ms":-5,"finish_reason":"stop","usage":null})"},
      {R"({"step_index":1,"provider":"p","model":"m","duration_ms":3,"finish_reason":"stop","usage":null})", done,
       R"({"step_index":1,"provider":"p","model":"m","duration_ms":3,"finish_reason":"stop","usage":null})"},
      {R"({"step_index":1,"provider":"p","model":"m","duration_ms":3,"finish_reason":"stop","usage":{"total_tokens":9}})", done,
       R"({"step_index":1,"provider":"p","model":"m","duration_ms":3,"finish_reason":"stop","usage":{"prompt_tokens":null,"completion_tokens":null,"reasoning_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"total_tokens":9}})"},
      {R"([1,"p","m",3,"stop"])", done, "invalid length 5, expected struct ModelRequestCompletedTrace with 6 elements"},
      {R"({"step_index":1,"provider":"p","model":"m","duration_ms":3,"finish_reason":"stop","usage":[1]})", done,
       "invalid length 1, expected struct LlmUsage with 6 elements"},

      // ContextWindowTrace
      {R"([100,8000,6400,3,true])", window,
       R"({"estimated_tokens":100,"max_context_tokens":8000,"trigger_tokens":6400,"history_message_count":3,"summary_present":true})"},
      {R"([100,8000,6400,3])", window, "invalid length 4, expected struct ContextWindowTrace with 5 elements"},
      {R"([100,8000,6400,3,true,0])", window, "invalid length 6, expected fewer elements in array"},
      {R"({"estimated_tokens":1,"max_context_tokens":2,"trigger_tokens":3,"history_message_count":4,"summary_present":"true"})", window,
       R"(invalid type: string "true", expected a boolean)"},

      // ContextCompactionTrace: recovery_messages missing is empty, null is refused.
      {R"({"start_timestamp":-1,"end_timestamp":2,"source_message_count":3,"estimated_tokens_before":4,"estimated_tokens_after":5,"max_context_tokens":6,"trigger_tokens":7,"summary":"s"})", compaction,
       R"({"start_timestamp":-1,"end_timestamp":2,"source_message_count":3,"estimated_tokens_before":4,"estimated_tokens_after":5,"max_context_tokens":6,"trigger_tokens":7,"summary":"s","recovery_messages":[]})"},
      {R"({"start_timestamp":1,"end_timestamp":2,"source_message_count":3,"estimated_tokens_before":4,"estimated_tokens_after":5,"max_context_tokens":6,"trigger_tokens":7,"summary":"s","recovery_messages":null})", compaction,
       "invalid type: null, expected a sequence"},
      {R"([1,2,3,4,5,6,7,"s"])", compaction,
       R"({"start_timestamp":1,"end_timestamp":2,"source_message_count":3,"estimated_tokens_before":4,"estimated_tokens_after":5,"max_context_tokens":6,"trigger_tokens":7,"summary":"s","recovery_messages":[]})"},
      {R"([1,2,3,4,5,6,7])", compaction, "invalid length 7, expected struct ContextCompactionTrace with 9 elements"},
      {R"([1,2,3,4,5,6,7,"s",[null,{"role":"user","content":"hi"}]])", compaction,
       R"({"start_timestamp":1,"end_timestamp":2,"source_message_count":3,"estimated_tokens_before":4,"estimated_tokens_after":5,"max_context_tokens":6,"trigger_tokens":7,"summary":"s","recovery_messages":[null,{"content":"hi","role":"user"}]})"},
  });
}

// Uses extreme values to exercise writing: the largest u64, a quote, a newline and CJK text in a
// string, a negative duration, and usage with some counts present and some absent.
ModelRequestCompletedTrace rich_completed() {
  ModelRequestCompletedTrace t;
  t.step_index = std::numeric_limits<std::uint64_t>::max();
  t.provider = "openai_chat_completions";
  t.model = "m\"1\"\n模型";
  t.duration_ms = -5;
  t.finish_reason = "tool_calls";
  // Positional: prompt 10, completion 20, reasoning none, cache_read 4, cache_write none, total
  // 30.
  t.usage = LlmUsage{10, 20, std::nullopt, 4, std::nullopt, 30};
  return t;
}

TEST(ModelTracesJson, WritesTextInDeclarationOrderAndValuesSorted) {
  const auto t = rich_completed();
  // The text form keeps declaration order at every level and writes absent counts as null rather
  // than leaving them out.
  EXPECT_EQ(json::to_text(t),
            R"({"step_index":18446744073709551615,"provider":"openai_chat_completions",)"
            R"("model":"m\"1\"\n模型","duration_ms":-5,"finish_reason":"tool_calls",)"
            R"("usage":{"prompt_tokens":10,"completion_tokens":20,"reasoning_tokens":null,)"
            R"("cache_read_tokens":4,"cache_write_tokens":null,"total_tokens":30}})");
  // The value form sorts keys at every level, including inside usage.
  EXPECT_EQ(json::dump(json::to_value(t)),
            R"({"duration_ms":-5,"finish_reason":"tool_calls","model":"m\"1\"\n模型",)"
            R"("provider":"openai_chat_completions","step_index":18446744073709551615,)"
            R"("usage":{"cache_read_tokens":4,"cache_write_tokens":null,"completion_tokens":20,)"
            R"("prompt_tokens":10,"reasoning_tokens":null,"total_tokens":30}})");

  // Positional fields: step_index 3, provider, model, message_count 4, tool_count 6.
  const ModelRequestStartTrace s{3, "p", "m", 4, 6};
  EXPECT_EQ(json::to_text(s), R"({"step_index":3,"provider":"p","model":"m","message_count":4,"tool_count":6})");
  EXPECT_EQ(json::dump(json::to_value(s)),
            R"({"message_count":4,"model":"m","provider":"p","step_index":3,"tool_count":6})");
}

TEST(ModelTracesJson, RoundTripsThroughBothForms) {
  expect_round_trips(rich_completed());
  // Default records must round trip too, including a completed trace with no usage.
  expect_round_trips(ModelRequestCompletedTrace{});
  expect_round_trips(LlmUsage{});
  expect_round_trips(ModelRequestStartTrace{7, "p", "m", 1, 0});
  expect_round_trips(ContextWindowTrace{1, 2, 3, 4, true});
  ContextCompactionTrace c{-1, 2, 3, 4, 5, 6, 7, "summary", {}};
  expect_round_trips(c);
  // recovery_messages holds any JSON value, here an object, a null and a double, and each must
  // survive both forms unchanged.
  c.recovery_messages = {nlohmann::json::parse(R"({"role":"user","content":[{"type":"text","text":"x"}]})"),
                         nullptr, 1.5};
  expect_round_trips(c);
}

TEST(ModelTracesJson, TextReaderRefusesDuplicatesWithPosition) {
  try {
    json::from_text<ModelRequestStartTrace>(
        R"({"step_index":1,"step_index":2,"provider":"p","model":"m","message_count":0,"tool_count":0})");
    FAIL() << "read a duplicate key";
  } catch (const Error& e) {
    // rfind with position 0 checks only the prefix, so the exact column number is not fixed by the
    // test.
    EXPECT_EQ(std::string(e.what()).rfind("duplicate field `step_index` at line 1 column ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core
