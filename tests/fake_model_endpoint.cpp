/*
 * Builds the chat-completions payloads that tests queue on a FakeModelEndpoint. Streamed chunks
 * are JSON objects that sse_body frames as "data:" events and sse_answer splits into separately
 * written pieces. completion and tool_call build a whole non-streamed body for json_answer. Each
 * chunk carries one choice at index 0, except the usage chunk, whose choices are empty.
 * request_bodies parses back what the client sent.
 */
#include "tests/fake_model_endpoint.hpp"

#include <algorithm>

namespace tarnbeck::testing {

using nlohmann::json;

namespace {

// Compact output; invalid UTF-8 in a string is replaced instead of making dump throw.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text and tool-call chunks leave finish_reason null; only finish_chunk sets it.
json delta_chunk(json delta, json finish_reason = nullptr) {
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"choices", json::array({json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish_reason)}}})}};
}

}  // namespace

std::vector<json> FakeModelEndpoint::request_bodies() const {
  std::vector<json> bodies;
  // json::parse throws on a body that is not JSON, such as the empty body of a GET.
  for (const auto& r : server_.requests()) bodies.push_back(json::parse(r.body));
  return bodies;
}

json FakeModelEndpoint::text_chunk(const std::string& text) {
  return delta_chunk(json{{"content", text}});
}

json FakeModelEndpoint::tool_call_chunk(std::uint64_t index, std::optional<std::string> id,
                                        std::optional<std::string> name,
                                        const std::string& arguments) {
  json call{{"index", index}, {"type", "function"}, {"function", {{"arguments", arguments}}}};
  // id and name are written only when given, so a test can spread one call over several chunks
  // sharing an index and name it only once.
  if (id) call["id"] = *id;
  if (name) call["function"]["name"] = *name;
  return delta_chunk(json{{"tool_calls", json::array({call})}});
}

json FakeModelEndpoint::finish_chunk(const std::string& reason) {
  return delta_chunk(json::object(), reason);
}

json FakeModelEndpoint::usage_chunk(std::int64_t prompt, std::int64_t completion, std::int64_t total) {
  return json{{"id", "chatcmpl-fake"},
              {"choices", json::array()},
              {"usage",
               {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}}}};
}

std::string FakeModelEndpoint::sse_body(const std::vector<json>& chunks, bool done) {
  std::string body;
  for (const auto& c : chunks) body += "data: " + dump(c) + "\n\n";
  if (done) body += "data: [DONE]\n\n";
  return body;
}

ScriptedAnswer FakeModelEndpoint::sse_answer(const std::string& body,
                                             const std::vector<std::size_t>& cuts) {
  // Cuts are sorted, clamped to the body size and skipped unless past the previous cut. For a
  // 10-byte body and cuts {7, 3, 3, 20}: pieces [0,3) and [3,7), the second 3 is skipped, 20
  // clamps to 10 giving [7,10), and the push after the loop adds an empty last piece.
  std::vector<std::string> pieces;
  std::size_t from = 0;
  std::vector<std::size_t> sorted = cuts;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t cut : sorted) {
    cut = std::min(cut, body.size());
    if (cut <= from) continue;
    pieces.push_back(body.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(body.substr(from));
  // streamed adds Connection: close and no Content-Length, so the event stream ends when the
  // connection closes.
  return ScriptedAnswer::streamed(200, std::move(pieces),
                                  {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}});
}

ScriptedAnswer FakeModelEndpoint::sse_answer(const std::vector<json>& chunks) {
  return sse_answer(sse_body(chunks), {});
}

json FakeModelEndpoint::completion(const std::string& content, const std::vector<json>& tool_calls,
                                   const std::string& finish_reason, const json& usage) {
  json message{{"role", "assistant"}, {"content", content}};
  // usage defaults to null and is always written, so the body has "usage": null unless one is
  // given.
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"choices", json::array({json{{"index", 0},
                                            {"message", std::move(message)},
                                            {"finish_reason", finish_reason}}})},
              {"usage", usage}};
}

json FakeModelEndpoint::tool_call(const std::string& id, const std::string& name,
                                  const std::string& arguments) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

ScriptedAnswer FakeModelEndpoint::json_answer(const json& body, int status) {
  // respond adds Content-Length and Connection: close, so each such answer ends its connection.
  return ScriptedAnswer::respond(status, dump(body), {{"Content-Type", "application/json"}});
}

ScriptedAnswer FakeModelEndpoint::error_answer(int status, const std::string& body) {
  return ScriptedAnswer::respond(status, body, {{"Content-Type", "text/plain"}});
}

}  // namespace tarnbeck::testing
