#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/loopback_server.hpp"

namespace tarnbeck::testing {

// An OpenAI-compatible chat-completions endpoint on the loopback server. It
// answers with whatever was queued, in order, and records every request.
class FakeModelEndpoint {
 public:
  FakeModelEndpoint() = default;

  // The base URL to configure ("http://127.0.0.1:PORT/v1"); requests arrive
  // at "/v1/chat/completions".
  std::string base_url() const { return server_.url() + "/v1"; }
  LoopbackServer& server() { return server_; }

  void enqueue(ScriptedAnswer answer) { server_.enqueue(std::move(answer)); }

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The request bodies, parsed.
  std::vector<nlohmann::json> request_bodies() const;

  // --- streamed chunks (one "data:" line each) --------------------------------
  static nlohmann::json text_chunk(const std::string& text);
  static nlohmann::json tool_call_chunk(std::uint64_t index, std::optional<std::string> id,
                                        std::optional<std::string> name,
                                        const std::string& arguments);
  static nlohmann::json finish_chunk(const std::string& reason);
  // The last chunk of an answer asked to include usage: empty choices.
  static nlohmann::json usage_chunk(std::int64_t prompt, std::int64_t completion,
                                    std::int64_t total);

  // "data: {chunk}\n\n" for each chunk, then "data: [DONE]\n\n" when done.
  static std::string sse_body(const std::vector<nlohmann::json>& chunks, bool done = true);
  // A 200 event-stream answer whose body is cut at the given byte offsets
  // into separately written pieces (no cuts: one piece).
  static ScriptedAnswer sse_answer(const std::string& body, const std::vector<std::size_t>& cuts);
  // The answer of sse_body(chunks), in one piece.
  static ScriptedAnswer sse_answer(const std::vector<nlohmann::json>& chunks);

  // --- non-streamed answers --------------------------------------------------
  // {"choices":[{"message":{"role":"assistant","content":...,"tool_calls":...},
  //  "finish_reason":...}],"usage":...}; tool_calls is left out when empty.
  static nlohmann::json completion(const std::string& content,
                                   const std::vector<nlohmann::json>& tool_calls = {},
                                   const std::string& finish_reason = "stop",
                                   const nlohmann::json& usage = nullptr);
  static nlohmann::json tool_call(const std::string& id, const std::string& name,
                                  const std::string& arguments);
  static ScriptedAnswer json_answer(const nlohmann::json& body, int status = 200);
  // An error status with a plain text body, as endpoints send them.
  static ScriptedAnswer error_answer(int status, const std::string& body);

 private:
  LoopbackServer server_;
};

}  // namespace tarnbeck::testing
