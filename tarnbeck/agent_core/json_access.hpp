#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnbeck::agent_core {

// Lenient lookups into the JSON an endpoint sends: a missing member, a member
// of something that is not an object, and a value of the wrong type all read
// as "not there", so one odd field never fails a whole answer.

inline const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

inline const nlohmann::json* member(const nlohmann::json* value, const char* key) {
  return value == nullptr ? nullptr : member(*value, key);
}

inline std::optional<std::string> string_at(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace tarnbeck::agent_core
