#pragma once

#include <deque>
#include <string_view>

#include "tarnbeck/agent_core/model_stream.hpp"

namespace tarnbeck::agent_core {

// Reads the events of one chunk payload straight from its text, giving the
// same events as normalize_openai_event(json::parse(payload)) without building
// the document. It only takes what it can be certain of: a payload that is not
// an object, is not valid JSON, or holds anything the document reader treats
// in its own way (escaped member names where names matter, numbers that do not
// fit, very deep nesting) makes it return false with `out` untouched, and the
// caller then uses the document reader, which also words any error.
bool read_chunk_events_fast(std::string_view payload, std::deque<ModelStreamEvent>& out);

}  // namespace tarnbeck::agent_core
