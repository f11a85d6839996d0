#include "tarnbeck/agent_core/loop_helpers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(ParseModelJson, ParsesOneValueAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> parsed;  // compact form, none when refused
  };
  const std::vector<Case> cases = {
      {"{\"b\":1,\"a\":[true,null]}", "{\"a\":[true,null],\"b\":1}"},
      {" \n\t[1,2] \r\n", "[1,2]"},
      {"\"text\"", "\"text\""},
      {"42", "42"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"{} {}", std::nullopt},
      {"[1,2]x", std::nullopt},
      {"\"bad \xff byte\"", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // a byte order mark is not white space
      // Nor does a NUL end the text.
      {std::string("{\"a\":1}\0{}", 10), std::nullopt},
      {std::string("[1]\0", 4), std::nullopt},
      // Brackets inside strings do not count towards the depth.
      {"{\"k\":\"" + std::string(500, '[') + "\"}", "{\"k\":\"" + std::string(500, '[') + "\"}"},
  };
  for (const Case& c : cases) {
    auto got = parse_model_json(c.text);
    if (!c.parsed) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(dump(*got), *c.parsed);
    }
  }
}

TEST(ParseModelJson, DepthLimitIs120) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_model_json(nested(120)).has_value());
  EXPECT_FALSE(parse_model_json(nested(121)).has_value());
  // Deep enough to overflow the stack when copied or printed, were it accepted.
  EXPECT_FALSE(parse_model_json(nested(200000)).has_value());
  EXPECT_FALSE(parse_model_json(std::string(200000, '{')).has_value());

  // Too deep is said as such; anything else as the strict parse says it.
  auto error = [](const std::string& text) {
    try {
      (void)parse_model_json_or_throw(text);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidInput);
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error(nested(121)), "nesting too deep");
  EXPECT_EQ(error(nested(200000)), "nesting too deep");
  EXPECT_EQ(error("[1,]"), "trailing comma at line 1 column 4");
}

TEST(ToolSchemaName, OnlyAStringNameInsideAFunctionObject) {
  EXPECT_EQ(tool_schema_name(json::parse(R"({"type":"function","function":{"name":"read_file"}})")),
            "read_file");
  for (const char* text : {R"({"name":"read_file"})", R"({"function":{"name":7}})",
                           R"({"function":"read_file"})", R"({"function":{}})", R"([1])",
                           R"("read_file")"}) {
    EXPECT_EQ(tool_schema_name(json::parse(text)), std::nullopt) << text;
  }
}

TEST(MergeLoadedTools, AddsOnlyNamedNewSchemasOnce) {
  auto schema = [](const char* name, int tag) {
    return json{{"type", "function"}, {"function", {{"name", name}}}, {"tag", tag}};
  };
  std::vector<json> tools = {schema("read_file", 0), json{{"no_function", true}}};
  merge_loaded_tools(tools, {schema("read_file", 1), json{{"function", {{"x", 1}}}},
                             schema("load_skill", 2), schema("load_skill", 3),
                             schema("fetch_url", 4)});
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0]["tag"], 0);
  EXPECT_EQ(tools[1], (json{{"no_function", true}}));
  EXPECT_EQ(tools[2]["tag"], 2);
  EXPECT_EQ(tools[3]["tag"], 4);
}

TEST(TruncateLogValue, CountsCharactersNotBytes) {
  EXPECT_EQ(truncate_log_value("short", 800), "short");
  EXPECT_EQ(truncate_log_value(std::string(800, 'a'), 800), std::string(800, 'a'));
  EXPECT_EQ(truncate_log_value(std::string(801, 'a'), 800), std::string(800, 'a') + "...");

  std::string accents;
  for (int i = 0; i < 1000; ++i) accents += "\xC3\xA9";  // é
  std::string expected;
  for (int i = 0; i < 800; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(truncate_log_value(accents, 800), expected + "...");
  EXPECT_EQ(truncate_log_value(accents.substr(0, 1600), 800), accents.substr(0, 1600));
}

TEST(SanitizeImageDataUrls, ReplacesOnlyStringsThatBeginWithThePrefix) {
  json value = json::parse(R"({
    "data:image/key": "data:image/png;base64,AAAA",
    "list": ["data:image/jpeg;base64,BB", "see data:image/png", 3, null, false,
             {"deep": ["data:image/"]}],
    "other": "data:text/plain,x"
  })");
  json expected = json::parse(R"({
    "data:image/key": "<image data omitted>",
    "list": ["<image data omitted>", "see data:image/png", 3, null, false,
             {"deep": ["<image data omitted>"]}],
    "other": "data:text/plain,x"
  })");
  EXPECT_EQ(sanitize_image_data_urls(value), expected);
  EXPECT_EQ(sanitize_image_data_urls(json("DATA:image/png")), json("DATA:image/png"));
}

TEST(SanitizeMessageForTrace, DropsImagePartsAndKeepsTheOriginal) {
  const json message = json::parse(R"({
    "role": "tool", "tool_call_id": "c1",
    "content": [
      {"type": "text", "text": "first"},
      {"type": "image_url", "image_url": {"url": "https://example.test/x.png"}},
      {"type": "text", "text": "data:image/png;base64,CC"},
      {"type": "input_image"}
    ]
  })");
  const json original = message;
  EXPECT_EQ(sanitize_message_for_trace(message), json::parse(R"({
    "role": "tool", "tool_call_id": "c1",
    "content": [
      {"type": "text", "text": "first"},
      {"type": "text", "text": "<image data omitted>"},
      {"type": "input_image"}
    ]
  })"));
  EXPECT_EQ(message, original);

  // A string content is not a list of parts: only data URLs change.
  EXPECT_EQ(sanitize_message_for_trace(json{{"role", "tool"}, {"content", "data:image/gif;x"}}),
            (json{{"role", "tool"}, {"content", "<image data omitted>"}}));
}

}  // namespace
}  // namespace tarnbeck::agent_core
