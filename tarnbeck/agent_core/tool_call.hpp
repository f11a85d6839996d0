#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnbeck::agent_core {

// One tool call of a model answer, streamed or whole.
struct ToolCall {
  // As the model sent it, or "tool_call_{index}" when it sent none.
  std::string id;
  std::string name;  // empty when the model sent none
  // {} when the streamed argument text was not one well-formed JSON value.
  nlohmann::json arguments;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace tarnbeck::agent_core
