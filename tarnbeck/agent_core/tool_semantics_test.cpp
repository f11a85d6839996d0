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
  // Both take the empty-object unit form beside the bare name.
  EXPECT_EQ(json::from_text<E>(R"({"workspace":{}})"), E::workspace);
  EXPECT_EQ(json::from_value<S>(nlohmann::json::parse(R"({"idempotent":{}})")), S::idempotent);
  EXPECT_EQ(json::to_text(E::workspace), "\"workspace\"");
  EXPECT_EQ(json::to_text(S::idempotent), "\"idempotent\"");
}

}  // namespace
}  // namespace tarnbeck::agent_core
