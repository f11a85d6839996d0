#pragma once

// What a tool call may change and whether it may be repeated. The loop records
// both for every call it starts, so that whoever picks up an interrupted run
// can tell a harmless read from a command that must not run twice.

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::agent_core {

enum class ToolSideEffect : std::uint8_t {
  none,       // changes nothing
  workspace,  // may change files of the workspace
  external,   // may change things outside the workspace, or nobody knows
};

enum class ToolRetrySafety : std::uint8_t {
  safe,        // repeating is harmless
  idempotent,  // repeating leaves the same result as running once
  unsafe,      // repeating may do harm or do the work twice
};

// Classifies a tool by its exact name (byte for byte, case-sensitive, no
// trimming). A name it does not know is external and unsafe.
std::pair<ToolSideEffect, ToolRetrySafety> default_tool_semantics(std::string_view name);

constexpr auto json_enum(std::type_identity<ToolSideEffect>) {
  return base::json::EnumNames<ToolSideEffect, 3>{{
      {ToolSideEffect::none, "none"},
      {ToolSideEffect::workspace, "workspace"},
      {ToolSideEffect::external, "external"},
  }};
}

constexpr auto json_enum(std::type_identity<ToolRetrySafety>) {
  return base::json::EnumNames<ToolRetrySafety, 3>{{
      {ToolRetrySafety::safe, "safe"},
      {ToolRetrySafety::idempotent, "idempotent"},
      {ToolRetrySafety::unsafe, "unsafe"},
  }};
}

// Read like the plan and stage enums: {"safe": {}} is taken beside {"safe": null}.
constexpr auto json_enum_options(std::type_identity<ToolSideEffect>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

constexpr auto json_enum_options(std::type_identity<ToolRetrySafety>) {
  return base::json::EnumOptions{.empty_object_unit = true};
}

}  // namespace tarnbeck::agent_core
