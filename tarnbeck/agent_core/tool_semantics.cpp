#include "tarnbeck/agent_core/tool_semantics.hpp"

#include <algorithm>
#include <array>

namespace tarnbeck::agent_core {

std::pair<ToolSideEffect, ToolRetrySafety> default_tool_semantics(std::string_view name) {
  // Names are matched byte for byte: a model that misspells or re-cases a tool
  // name is calling something we do not know, which must not look harmless.
  static constexpr std::array<std::string_view, 12> kReadOnly = {
      "read_file",         "fetch_url",          "list_files",         "view_image",
      "load_skill",        "load_toolset",       "list_runtimes",      "repository_status",
      "read_runtime_logs", "extract_image_text", "read_skill_resource", "extract_document_text",
  };
  static constexpr std::array<std::string_view, 2> kRepeatableWrites = {"write_file",
                                                                        "create_directory"};
  static constexpr std::array<std::string_view, 4> kWorkspaceEdits = {"edit_file", "apply_patch",
                                                                      "delete_file", "run_command"};
  auto listed = [name](const auto& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (listed(kReadOnly)) return {ToolSideEffect::none, ToolRetrySafety::safe};
  if (listed(kRepeatableWrites)) return {ToolSideEffect::workspace, ToolRetrySafety::idempotent};
  if (listed(kWorkspaceEdits)) return {ToolSideEffect::workspace, ToolRetrySafety::unsafe};
  return {ToolSideEffect::external, ToolRetrySafety::unsafe};
}

}  // namespace tarnbeck::agent_core
