#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_traces.hpp"
#include "tarnbeck/base/http.hpp"

namespace tarnbeck::agent_core {

// One normalised piece of a streamed model answer.
struct ModelStreamEvent {
  // The next piece of the answer text (possibly empty).
  struct TextDelta {
    std::string text;
  };
  // A piece of one tool call; every piece of a call carries the same index.
  struct ToolCallDelta {
    std::uint64_t index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::string arguments;
  };
  // Token counts of the whole request.
  struct Usage {
    LlmUsage usage;
  };
  // Why the model stopped, as the endpoint wrote it ("stop", "tool_calls", ...).
  struct FinishReason {
    std::string reason;
  };

  std::variant<TextDelta, ToolCallDelta, Usage, FinishReason> value;
};

// The events of a streamed chat-completions answer, pulled one at a time by
// one consumer (which may hand the stream to another thread between pulls).
// The network is read only when no complete line is left, so events reach the
// consumer while the answer is still arriving.
class ModelEventStream {
 public:
  explicit ModelEventStream(std::unique_ptr<base::ChunkReader> body);
  ModelEventStream(ModelEventStream&&) noexcept;
  ModelEventStream& operator=(ModelEventStream&&) noexcept;
  ~ModelEventStream();

  // The next event, or nullopt once the stream has ended. A failure is thrown
  // once as a tarnbeck::Error ("SSE read failed: …", "Invalid provider stream
  // event: …", "Invalid final provider stream event: …"), after which the
  // stream has ended. A read ended by the request's cancellation token throws
  // the base::HttpError of kind kCancelled unchanged, so the caller can tell
  // its own cancellation from a broken stream.
  std::optional<ModelStreamEvent> next();

 private:
  void process_line(std::string_view raw_line, bool final_line);

  std::unique_ptr<base::ChunkReader> body_;
  std::string buffer_;
  std::size_t line_start_ = 0;  // first byte of buffer_ not yet processed
  std::size_t scanned_ = 0;     // buffer_ holds no LF before this offset past line_start_
  std::deque<ModelStreamEvent> ready_;
  bool ended_ = false;
};

// Takes over the body of a successful streamed request.
ModelEventStream openai_event_stream(std::unique_ptr<base::ChunkReader> response);

// The events of one parsed chunk, in the order Usage, FinishReason, TextDelta,
// ToolCallDeltas. Never fails: anything unexpected is ignored.
std::vector<ModelStreamEvent> normalize_openai_event(const nlohmann::json& chunk);

// The events of one chunk payload read straight from its text, appended to
// out: the same events as normalize_openai_event(base::parse_json_strict(
// payload)) without building the document. A payload that is not exactly one
// JSON value throws the same tarnbeck::Error as that parse, and then nothing
// is appended.
void read_openai_chunk(std::string_view payload, std::deque<ModelStreamEvent>& out);

// Counts are taken only from JSON integers that fit a signed 64-bit value;
// anything else leaves the count absent.
LlmUsage parse_openai_usage(const nlohmann::json& usage);

}  // namespace tarnbeck::agent_core
