#pragma once

// The function-tool entries a local run offers the model, in the shape that
// OpenAI-compatible chat completions take in their "tools" list.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnbeck::local {

// {"type":"function","function":{"name","description","parameters":{"type":
// "object","properties","required"}}}; `properties` is taken over unchanged.
nlohmann::json tool_schema(std::string_view name, std::string_view description,
                           nlohmann::json properties, const std::vector<std::string>& required);

// list_files, read_file, write_file, edit_file, apply_patch, run_command.
std::vector<nlohmann::json> local_tool_schemas();

}  // namespace tarnbeck::local
