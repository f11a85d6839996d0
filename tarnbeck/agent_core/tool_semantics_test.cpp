#include "tarnbeck/agent_core/tool_semantics.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarnbeck::agent_core {
namespace {

namespace json = base::json;
using E = ToolSideEffect;
using S = ToolRetrySafety;

TEST(DefaultToolSemantics, ClassifiesByExactName) {
  struct Case {
    const char* name;
    E effect;
    S safety;
  } cases[] = {
      {"read_file", E::none, S::safe},
      {"extract_document_text", E::none, S::safe},
      {"write_file", E::workspace, S::idempotent},
      {"create_directory", E::workspace, S::idempotent},
      {"edit_file", E::workspace, S::unsafe},
      {"run_command", E::workspace, S::unsafe},
      // Near misses must not borrow a harmless classification.
      {"Run_command", E::external, S::unsafe},
      {"read_file ", E::external, S::unsafe},
      {"READ_FILE", E::external, S::unsafe},
      {"", E::external, S::unsafe},
      {"delete_everything", E::external, S::unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    const auto [effect, safety] = default_tool_semantics(c.name);
    EXPECT_EQ(effect, c.effect);
    EXPECT_EQ(safety, c.safety);
  }
}

TEST(ToolSemanticsJson, EveryValueRoundTripsAsItsName) {
  for (E e : {E::none, E::workspace, E::external}) {
    const std::string text = json::to_text(e);
    EXPECT_EQ(json::to_value(e), nlohmann::json::parse(text));
    EXPECT_EQ(json::from_value<E>(json::to_value(e)), e) << text;
    EXPECT_EQ(json::from_text<E>(text), e) << text;
  }
  for (S s : {S::safe, S::idempotent, S::unsafe}) {
    const std::string text = json::to_text(s);
    EXPECT_EQ(json::from_value<S>(json::to_value(s)), s) << text;
    EXPECT_EQ(json::from_text<S>(text), s) << text;
  }
  EXPECT_EQ(json::to_text(E::workspace), "\"workspace\"");
  EXPECT_EQ(json::to_text(S::idempotent), "\"idempotent\"");
}

// Input (JSON text) -> the value read, or the error message, for both readers.
TEST(ToolSemanticsJson, ReadsNamesAndUnitObjectsOnly) {
  struct Case {
    const char* input;
    const char* expect;  // the value's name, or the error message (value reader)
  } cases[] = {
      {R"("unsafe")", "unsafe"},
      {R"({"idempotent":null})", "idempotent"},
      {R"({"safe":{}})", "safe"},
      {R"("Unsafe")", "unknown variant `Unsafe`, expected one of `safe`, `idempotent`, `unsafe`"},
      {R"({"unsafe ":null})", "unknown variant `unsafe `, expected one of `safe`, `idempotent`, `unsafe`"},
      {R"({"safe":{"x":1}})", "invalid type: map, expected unit"},
      {R"({"safe":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"safe":null,"unsafe":null})", "invalid value: map, expected map with a single key"},
      {R"(2)", "invalid type: integer `2`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string expect = c.expect;
    const bool ok = expect.find(' ') == std::string::npos;
    try {
      const S s = json::from_value<S>(nlohmann::json::parse(c.input));
      EXPECT_TRUE(ok) << "read as " << json::to_text(s);
      EXPECT_EQ(json::enum_text(s), expect);
    } catch (const Error& e) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(std::string(e.what()), expect);
    }
    // The text reader agrees on what reads; its messages carry a position.
    try {
      const S s = json::from_text<S>(c.input);
      EXPECT_TRUE(ok) << "text read as " << json::to_text(s);
      EXPECT_EQ(json::enum_text(s), expect);
    } catch (const Error& e) {
      EXPECT_FALSE(ok) << e.what();
      EXPECT_NE(std::string(e.what()).find(" at line 1 column "), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnbeck::agent_core
