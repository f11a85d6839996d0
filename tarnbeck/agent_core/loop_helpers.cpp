#include "tarnbeck/agent_core/loop_helpers.hpp"

#include <set>

#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_parse.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core {

namespace {

using nlohmann::json;

constexpr std::string_view kImageDataPrefix = "data:image/";
constexpr std::string_view kImageOmitted = "<image data omitted>";

// True when the brackets of text nest deeper than max_depth. Brackets inside
// strings do not count; the scan is exact for well-formed JSON, and text that
// is not well formed fails to parse anyway.
bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

json parse_model_json_or_throw(std::string_view text) {
  constexpr int kDepth = static_cast<int>(kMaxModelJsonDepth);
  try {
    return base::parse_json_strict(text, kDepth);
  } catch (const Error& e) {
    // Too deep is said plainly, whatever else is wrong further in.
    if (nests_deeper_than(text, kMaxModelJsonDepth)) {
      throw Error("nesting too deep", ErrorKind::kInvalidInput);
    }
    throw;
  }
}

std::optional<json> parse_model_json(std::string_view text) {
  try {
    return parse_model_json_or_throw(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::string> tool_schema_name(const json& schema) {
  if (!schema.is_object()) return std::nullopt;
  auto function = schema.find("function");
  if (function == schema.end() || !function->is_object()) return std::nullopt;
  auto name = function->find("name");
  if (name == function->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

void merge_loaded_tools(std::vector<json>& tools, const std::vector<json>& loaded) {
  std::set<std::string, std::less<>> names;
  for (const json& tool : tools) {
    if (auto name = tool_schema_name(tool)) names.insert(std::move(*name));
  }
  for (const json& schema : loaded) {
    auto name = tool_schema_name(schema);
    if (!name || !names.insert(std::move(*name)).second) continue;
    tools.push_back(schema);
  }
}

std::string truncate_log_value(std::string_view text, std::size_t max_chars) {
  if (base::utf8_char_count(text) <= max_chars) return std::string(text);
  std::string out = base::utf8_truncate_chars(text, max_chars);
  out += "...";
  return out;
}

json sanitize_image_data_urls(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      if (value.get_ref<const std::string&>().starts_with(kImageDataPrefix)) {
        return json(kImageOmitted);
      }
      return value;
    case json::value_t::array: {
      json out = json::array();
      for (const json& element : value) out.push_back(sanitize_image_data_urls(element));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, member] : value.items()) out[key] = sanitize_image_data_urls(member);
      return out;
    }
    default:
      return value;
  }
}

json sanitize_message_for_trace(const json& message) {
  if (!message.is_object()) return sanitize_image_data_urls(message);
  auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return sanitize_image_data_urls(message);

  json stripped = message;
  json kept = json::array();
  for (const json& part : *content) {
    auto type = part.find("type");
    bool is_image = type != part.end() && *type == "image_url";
    if (!is_image) kept.push_back(part);
  }
  stripped["content"] = std::move(kept);
  return sanitize_image_data_urls(stripped);
}

}  // namespace tarnbeck::agent_core
