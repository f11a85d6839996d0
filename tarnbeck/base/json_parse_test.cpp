/*
 * Checks parse_json_strict either by its round trip through dump or by its exact error text,
 * including positions, depth limits and the length of quoted excerpts. Also checks
 * json_nests_deeper_than on values too deep to walk recursively.
 */
#include "tarnbeck/base/json_parse.hpp"

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {
namespace {

// levels opening brackets, then as many closing ones: an array nested exactly levels deep.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The value written back, or the error text.
std::string outcome(std::string_view text, int max_depth = kMaxJsonDepth) {
  try {
    return parse_json_strict(text, max_depth).dump();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kInvalidInput) << e.what();
    return std::string("error: ") + e.what();
  }
}

TEST(ParseJsonStrict, TakesOneValueAndNothingElse) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string expected;
  };
  // The second "b" replaces the first, and dump writes keys sorted. Floats past the double range
  // clamp to the largest double, and underflow reads as 0.0. Error columns count the faulty byte
  // from 1: in "{} {}" the second '{' at index 3 gives column 4, and empty text gives column 0.
  const Case cases[] = {
      {" {\"b\":[1,-2,1.5,true,null],\"a\":\"\\u00e9\",\"b\":{}}\r\n", R"({"a":"é","b":{}})"},
      {"-0", "0"},
      {"[1e400,-1e400,1e-400]", "[1.7976931348623157e+308,-1.7976931348623157e+308,0.0]"},
      // A NUL ends nothing: what follows it is still part of the text.
      {"{\"a\":1}\0"s, "error: trailing characters at line 1 column 8"},
      {"{\"a\":1}\0{\"b\":2}"s, "error: trailing characters at line 1 column 8"},
      {"{\"a\":\"x\0\"}"s, "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"\xEF\xBB\xBF{}", "error: expected value at line 1 column 1"},
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{} {}", "error: trailing characters at line 1 column 4"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"\"\\ud800\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 1"},
      {"NaN", "error: expected value at line 1 column 1"},
  };
  // Each case compares the dumped value, or the error text, against the expected string.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(ParseJsonStrict, RefusesNestingPastTheLimitBeforeBuildingIt) {
  // Exactly at the limit still parses and round-trips.
  EXPECT_EQ(outcome(nested(kMaxJsonDepth)), nested(kMaxJsonDepth));
  // The 513th '[' sits at index 512 and is refused before it is consumed, reported as column 513.
  EXPECT_EQ(outcome(nested(kMaxJsonDepth + 1)), "error: recursion limit exceeded at line 1 column 513");
  // Far past any stack: refused, not crashed on.
  EXPECT_EQ(outcome(nested(200000)), "error: recursion limit exceeded at line 1 column 513");
  // The second '{' is refused as a key long before the depth limit is reached.
  EXPECT_EQ(outcome(std::string(200000, '{')),
            "error: key must be a string at line 1 column 2");
  EXPECT_EQ(outcome(std::string(200000, '[')), "error: recursion limit exceeded at line 1 column 513");
  // The object is level 1 and the outer array level 2, so with a limit of 2 the inner '[' at index
  // 6 fails.
  EXPECT_EQ(outcome(R"({"a":[[1]]})", 2), "error: recursion limit exceeded at line 1 column 7");
  EXPECT_EQ(outcome(R"({"a":[1]})", 2), R"({"a":[1]})");
}

TEST(ParseJsonStrict, ErrorsQuoteNoMoreThanAnExcerpt) {
  // 10 MiB of one character, so any error that quoted the found text in full would be far past 200
  // bytes.
  const std::string huge(10 << 20, 'x');
  for (const std::string& text : {"\"" + huge, "[\"" + huge + "\" 1]", "{\"" + huge + "\" 1}",
                                  "[" + huge + "]", "\"" + huge + "\\q\""}) {
    const std::string got = outcome(text);
    EXPECT_TRUE(got.starts_with("error: ")) << got.substr(0, 80);
    EXPECT_LT(got.size(), 200u) << got.substr(0, 200);
  }
}

TEST(JsonNestsDeeperThan, CountsArraysAndObjectsWithoutRecursing) {
  nlohmann::json deep = nlohmann::json::object();
  nlohmann::json* innermost = &deep;
  // The loop adds 199999 objects under the root, 200000 levels in all.
  for (int i = 1; i < 200000; ++i) innermost = &((*innermost)["k"] = nlohmann::json::object());
  EXPECT_TRUE(json_nests_deeper_than(deep, kMaxJsonDepth));
  EXPECT_FALSE(json_nests_deeper_than(deep, 200000));
  EXPECT_TRUE(json_nests_deeper_than(deep, 199999));

  const nlohmann::json shallow = nlohmann::json::parse(R"([1,{"a":[]},[[2]],"x"])");
  // The deepest containers are the [] inside {"a":[]} and the inner array of [[2]], both at level
  // 3.
  EXPECT_FALSE(json_nests_deeper_than(shallow, 3));
  EXPECT_TRUE(json_nests_deeper_than(shallow, 2));
  EXPECT_FALSE(json_nests_deeper_than(nlohmann::json("s"), 0));
  EXPECT_TRUE(json_nests_deeper_than(nlohmann::json::array(), 0));
}

}  // namespace
}  // namespace tarnbeck::base
