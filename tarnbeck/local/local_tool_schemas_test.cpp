#include "tarnbeck/local/local_tool_schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnbeck::local {
namespace {

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The model sees these bytes (with sorted keys, as every request body is
// written); a changed description or a stray option changes what it does.
TEST(LocalToolSchemas, AreTheSixEntriesByteForByte) {
  const std::vector<std::string> expected = {
      R"({"function":{"description":"List files and directories in the local workspace.","name":"list_files","parameters":{"properties":{"path":{"type":"string"},"recursive":{"type":"boolean"}},"required":["path"],"type":"object"}},"type":"function"})",
      R"({"function":{"description":"Read a text file with optional line bounds.","name":"read_file","parameters":{"properties":{"end_line":{"type":"integer"},"max_lines":{"type":"integer"},"path":{"type":"string"},"start_line":{"type":"integer"}},"required":["path"],"type":"object"}},"type":"function"})",
      R"({"function":{"description":"Create or replace a text file.","name":"write_file","parameters":{"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"}},"type":"function"})",
      R"({"function":{"description":"Edit a text file with exact replacements or a unified diff.","name":"edit_file","parameters":{"properties":{"patch":{"type":"string"},"path":{"type":"string"},"replacements":{"items":{"type":"object"},"type":"array"}},"required":["path"],"type":"object"}},"type":"function"})",
      R"({"function":{"description":"Apply a multi-file patch in the workspace.","name":"apply_patch","parameters":{"properties":{"patch":{"type":"string"}},"required":["patch"],"type":"object"}},"type":"function"})",
      R"({"function":{"description":"Run a shell command in the local workspace.","name":"run_command","parameters":{"properties":{"command":{"type":"string"},"max_output_bytes":{"type":"integer"},"timeout_secs":{"type":"integer"}},"required":["command"],"type":"object"}},"type":"function"})",
  };
  const std::vector<nlohmann::json> schemas = local_tool_schemas();
  ASSERT_EQ(schemas.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(dump(schemas[i]), expected[i]);
  }
}

}  // namespace
}  // namespace tarnbeck::local
