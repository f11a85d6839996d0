/*
 * Reads external JSON through the record codec's TextReader, whose finish rejects anything left
 * after the value. Nesting depth of an already built value is measured with an explicit stack
 * instead of recursion.
 */
#include "tarnbeck/base/json_parse.hpp"

#include <utility>
#include <vector>

#include "tarnbeck/base/json_record.hpp"

namespace tarnbeck::base {

nlohmann::json parse_json_strict(std::string_view text, int max_depth) {
  json::TextReader reader(text, max_depth);
  nlohmann::json value = reader.read_value();
  reader.finish();
  return value;
}

bool json_nests_deeper_than(const nlohmann::json& value, int max_depth) {
  if (!value.is_structured()) return false;
  // Each entry is a container and the depth at which it stands.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > max_depth) return true;
    // Iterating an object yields its values, so keys add no depth.
    for (const nlohmann::json& element : *container) {
      if (element.is_structured()) pending.emplace_back(&element, depth + 1);
    }
  }
  return false;
}

}  // namespace tarnbeck::base
