/*
 * Builds the function-tool descriptions offered to the model as JSON objects. tool_schema wraps a
 * name, a one-sentence description, a property map and a required list in the nested
 * function/parameters shape. local_tool_schemas calls it once per tool, in a fixed order, with
 * property schemas made by typed.
 */
#include "tarnbeck/local/local_tool_schemas.hpp"

namespace tarnbeck::local {

namespace {

// A property schema that gives only its JSON type: typed("integer") yields {"type":"integer"}. An
// array property adds "items" beside it by hand, as edit_file's replacements does.
nlohmann::json typed(std::string_view type) { return {{"type", type}}; }

}  // namespace

nlohmann::json tool_schema(std::string_view name, std::string_view description,
                           nlohmann::json properties, const std::vector<std::string>& required) {
  // The parameters object is a JSON Schema object. required is converted from the vector, so an
  // empty vector would still give [] rather than null.
  nlohmann::json parameters = nlohmann::json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = required;
  nlohmann::json function = nlohmann::json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = std::move(parameters);
  // The entry holds exactly two keys, type and function, which is the form a chat completions
  // "tools" list takes.
  nlohmann::json entry = nlohmann::json::object();
  entry["type"] = "function";
  entry["function"] = std::move(function);
  return entry;
}

// The schemas announce less than the argument readers accept (glob, max_bytes,
// mode, ...): the extra options stay available without tempting the model to
// fill in every knob on every call.
std::vector<nlohmann::json> local_tool_schemas() {
  // This order is the order the model is shown the tools. Each required name is also one of the
  // properties given beside it; for example, write_file requires both path and content.
  return {
      tool_schema("list_files", "List files and directories in the local workspace.",
                  {{"path", typed("string")}, {"recursive", typed("boolean")}}, {"path"}),
      tool_schema("read_file", "Read a text file with optional line bounds.",
                  {{"path", typed("string")},
                   {"start_line", typed("integer")},
                   {"end_line", typed("integer")},
                   {"max_lines", typed("integer")}},
                  {"path"}),
      tool_schema("write_file", "Create or replace a text file.",
                  {{"path", typed("string")}, {"content", typed("string")}}, {"path", "content"}),
      tool_schema("edit_file", "Edit a text file with exact replacements or a unified diff.",
                  {{"path", typed("string")},
                   {"replacements", {{"type", "array"}, {"items", typed("object")}}},
                   {"patch", typed("string")}},
                  {"path"}),
      tool_schema("apply_patch", "Apply a multi-file patch in the workspace.",
                  {{"patch", typed("string")}}, {"patch"}),
      tool_schema("run_command", "Run a shell command in the local workspace.",
                  {{"command", typed("string")},
                   {"timeout_secs", typed("integer")},
                   {"max_output_bytes", typed("integer")}},
                  {"command"}),
  };
}

}  // namespace tarnbeck::local
