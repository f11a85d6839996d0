#include "tarnbeck/local/local_tool_schemas.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/local/local_tools.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::local {
namespace {

using nlohmann::json;

// Each entry is a function tool whose parameters are a JSON Schema object
// the model can fill: every argument typed, every required name among the
// properties. The tools come in the order the model is shown them, and the
// options kept from the model (glob, max_entries, max_bytes, mode) stay out.
TEST(LocalToolSchemas, AreWellFormedFunctionTools) {
  const std::vector<std::string> names = {"list_files", "read_file",   "write_file",
                                          "edit_file",  "apply_patch", "run_command"};
  const std::set<std::string> types = {"string", "integer", "boolean", "array"};
  const std::set<std::string> hidden = {"glob", "max_entries", "max_bytes", "mode"};
  const std::vector<json> schemas = local_tool_schemas();
  ASSERT_EQ(schemas.size(), names.size());
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const json& entry = schemas[i];
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry["type"], "function");
    const json& function = entry["function"];
    EXPECT_EQ(function["name"], names[i]);
    ASSERT_TRUE(function["description"].is_string());
    EXPECT_TRUE(function["description"].get<std::string>().ends_with(".")) << "one sentence";
    const json& parameters = function["parameters"];
    EXPECT_EQ(parameters.size(), 3u);
    EXPECT_EQ(parameters["type"], "object");
    ASSERT_TRUE(parameters["properties"].is_object());
    for (const auto& [name, schema] : parameters["properties"].items()) {
      EXPECT_FALSE(hidden.contains(name)) << name;
      ASSERT_TRUE(schema["type"].is_string()) << name;
      EXPECT_TRUE(types.contains(schema["type"].get<std::string>())) << name;
      // Only the type; an array also says what its items are.
      const json expected = schema["type"] == "array" ? json{{"type", "array"}, {"items", {{"type", "object"}}}}
                                                      : json{{"type", schema["type"]}};
      EXPECT_EQ(schema, expected) << name;
    }
    ASSERT_TRUE(parameters["required"].is_array());
    ASSERT_FALSE(parameters["required"].empty());
    std::set<std::string> seen;
    for (const json& name : parameters["required"]) {
      ASSERT_TRUE(name.is_string());
      EXPECT_TRUE(parameters["properties"].contains(name)) << name;
      EXPECT_TRUE(seen.insert(name.get<std::string>()).second) << "named twice: " << name;
    }
  }
  EXPECT_EQ(schemas[2]["function"]["parameters"]["required"], json({"path", "content"}));
}

// A reader's refusal, as opposed to the tool running and failing at its work
// (a patch that does not apply, a file that is not there).
bool is_argument_refusal(const std::string& message) {
  for (const char* prefix : {"missing field", "duplicate field", "invalid type", "invalid value", "invalid length",
                             "unknown variant", "Unknown local tool"}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

// The dispatcher takes what each schema describes: the required arguments
// alone or every announced one, each of its announced type, are read without
// a refusal; and each required argument left out is refused by name, so the
// schema asks for exactly what the tool cannot do without.
TEST(LocalToolSchemas, DescribeWhatTheDispatcherAccepts) {
  tarnbeck::testing::TempDir dir{"tb-tool-schemas"};
  agent_core::tools::FileWorkspace ws = agent_core::tools::FileWorkspace::create(dir.path() / "proj");
  ws.guest_workspace = "/workspace/w1";
  ws.ensure_root();
  const base::CancellationToken token;

  auto value_of = [](const std::string& name, const json& schema) -> json {
    const std::string type = schema["type"];
    if (type == "integer") return 1;
    if (type == "boolean") return true;
    if (type == "array") return json::array();
    if (name == "command") return "true";
    return "notes.txt";
  };
  // The failure of one call, or "" when it succeeds.
  auto failure = [&](const std::string& tool, const json& arguments) -> std::string {
    try {
      execute_local_tool(ws, agent_core::ToolCall{"c", tool, arguments}, token);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  };

  for (const json& entry : local_tool_schemas()) {
    const std::string tool = entry["function"]["name"];
    const json& parameters = entry["function"]["parameters"];
    SCOPED_TRACE(tool);
    json required = json::object();
    json all = json::object();
    for (const auto& [name, schema] : parameters["properties"].items()) all[name] = value_of(name, schema);
    for (const json& name : parameters["required"]) required[name.get<std::string>()] = all[name.get<std::string>()];

    for (const json& arguments : {required, all}) {
      const std::string message = failure(tool, arguments);
      EXPECT_FALSE(is_argument_refusal(message)) << arguments.dump() << ": " << message;
    }
    for (const json& name : parameters["required"]) {
      json missing = all;
      missing.erase(name.get<std::string>());
      EXPECT_EQ(failure(tool, missing), "missing field `" + name.get<std::string>() + "`") << missing.dump();
    }
  }
}

}  // namespace
}  // namespace tarnbeck::local
