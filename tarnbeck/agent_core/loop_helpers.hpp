#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnbeck::agent_core {

// Nesting allowed in JSON that a model hands us. Deeper values are treated as
// not parsing at all: copying or printing a value nested a few hundred
// thousand levels deep overflows the stack inside the JSON library. It stays
// below the 127 levels a stored record may have with room for what wraps the
// arguments (envelope, event, trace), so every tool call a run accepts can
// be read back from the store.
inline constexpr std::size_t kMaxModelJsonDepth = 120;

// Parses text written by a model as one JSON value (JSON white space around it
// allowed, nothing else). Throws tarnbeck::Error of kind kInvalidInput:
// "nesting too deep" past kMaxModelJsonDepth, else the fault as
// base::parse_json_strict words it.
nlohmann::json parse_model_json_or_throw(std::string_view text);

// The same, with none for text that does not parse.
std::optional<nlohmann::json> parse_model_json(std::string_view text);

// The string at "function" -> "name" of a function-tool schema, when the schema
// has one.
std::optional<std::string> tool_schema_name(const nlohmann::json& schema);

// Appends the loaded schemas whose function name is new to the list. A schema
// without a name, or repeating a name already offered (or loaded earlier in the
// same batch), is left out so the model never sees two tools of one name.
void merge_loaded_tools(std::vector<nlohmann::json>& tools,
                        const std::vector<nlohmann::json>& loaded);

// The text itself when it has at most max_chars characters (Unicode scalar
// values), else its first max_chars characters followed by "...".
std::string truncate_log_value(std::string_view text, std::size_t max_chars);

// A copy in which every string (at any depth, object keys excepted) that begins
// with "data:image/" reads "<image data omitted>".
nlohmann::json sanitize_image_data_urls(const nlohmann::json& value);

// The form of a tool message kept in step traces: "image_url" parts dropped from
// an array "content", then image data URLs replaced. Traces are stored and
// broadcast, and an inline image would bloat every copy of them.
nlohmann::json sanitize_message_for_trace(const nlohmann::json& message);

}  // namespace tarnbeck::agent_core
