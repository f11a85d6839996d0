#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The JSON library quietly skips a byte order mark before a document. In a
// value an endpoint sends, such a mark is a stray character like any other,
// so it is refused rather than read past.
inline bool starts_with_byte_order_mark(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF");
}

// Exactly one JSON value, white space around it allowed. Throws
// nlohmann::json::exception describing the fault.
inline nlohmann::json parse_json_text(std::string_view text) {
  if (starts_with_byte_order_mark(text)) {
    throw nlohmann::json::parse_error::create(
        101, 1, "syntax error while parsing value - unexpected byte order mark", nullptr);
  }
  return nlohmann::json::parse(text);
}

}  // namespace tarnbeck::agent_core
