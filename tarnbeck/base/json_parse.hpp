#pragma once

// The one way JSON text from outside (a network answer, a stored row, a
// command's arguments, a model's tool call) becomes a nlohmann::json value.
//
// Why not nlohmann's own parse: it stops at a NUL byte and calls what came
// before it the whole document, skips a leading byte order mark, builds a
// value of any depth (and its own recursive copy and dump overflow the stack
// a few thousand levels down), and quotes the whole offending token in its
// error text, however long. This reader is the record codec's pull reader:
// the same grammar, the same error texts, and nothing built past the limit.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnbeck::base {

// How deep arrays and objects may nest in a value read from outside. Deep
// enough for any document a person or a model writes on purpose, and far from
// the depth at which copying or printing a value exhausts a thread's stack.
inline constexpr int kMaxJsonDepth = 512;

// Exactly one JSON value with only JSON white space around it: no byte order
// mark, no NUL or anything else after the value, strict UTF-8, and at most
// max_depth levels of arrays and objects. Within an object the last of two
// equal keys wins. Throws tarnbeck::Error of kind kInvalidInput, worded
// "<fault> at line L column C".
nlohmann::json parse_json_strict(std::string_view text, int max_depth = kMaxJsonDepth);

// Whether arrays and objects in value nest deeper than max_depth. Walks the
// value without recursing, so it is safe on a value of any depth.
bool json_nests_deeper_than(const nlohmann::json& value, int max_depth);

}  // namespace tarnbeck::base
