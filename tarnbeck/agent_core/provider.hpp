#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/model_stream.hpp"
#include "tarnbeck/agent_core/model_traces.hpp"
#include "tarnbeck/agent_core/tool_call.hpp"
#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/http.hpp"

namespace tarnbeck::agent_core {

// The model configuration of one run. It has no JSON form: the shell builds
// it from the page's settings for each run, and leaves the fields the page
// does not set at these defaults, which are the settings of local runs.
struct LlmConfig {
  std::string api_key;    // sent as a bearer token, unchanged
  std::string model;
  std::string base_url;   // "/chat/completions" is appended; trailing "/" ignored
  std::uint64_t max_context_tokens = 0;  // only reported by capabilities
  std::uint64_t aux_count = 6;
  std::uint64_t max_steps = 0;  // the loop clamps it to 1..100
  float aux_ratio = 0.8f;
  bool enable_thinking = false;  // adds "enable_thinking": true to every request
  bool aux_flag = false;
};

struct ModelCapabilities {
  std::optional<std::uint64_t> max_context_tokens;  // absent when configured as 0
  bool aux_flag = false;
  bool enable_thinking = false;
  bool supports_tools = false;
  bool supports_images = false;
  bool supports_parallel_tool_calls = false;
};

// One complete, non-streamed answer.
struct ModelCompletion {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string finish_reason;
  std::optional<LlmUsage> usage;
};

// A chat model. Implementations are immutable and called from any number of
// threads at once.
//
// Both chat calls block until they have an answer. The token ends the request
// at once, as well as any wait between attempts and, for stream_chat, every
// later read of the returned stream; a call or read ended that way throws
// base::HttpError of kind kCancelled, never one of the provider's own texts.
class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  virtual std::string_view name() const = 0;
  virtual ModelCapabilities capabilities() const = 0;
  virtual ModelEventStream stream_chat(const std::vector<nlohmann::json>& messages,
                                       const std::vector<nlohmann::json>& tools,
                                       const base::CancellationToken& cancel) const = 0;
  virtual ModelCompletion complete_chat(const std::vector<nlohmann::json>& messages,
                                        const std::vector<nlohmann::json>& tools,
                                        const base::CancellationToken& cancel) const = 0;
};

// Waits between attempts. Throws to end the call (base::HttpError kCancelled
// when the token fires during the wait).
using RetrySleep =
    std::function<void(std::chrono::milliseconds wait, const base::CancellationToken& cancel)>;

struct OpenAiChatProviderOptions {
  // Defaults: connect within 30 s; a silence of 300 s while waiting for the
  // answer ends the attempt as a timeout (retried like any timeout).
  base::HttpClientOptions http;
  // Empty: really sleep, waking early on cancellation. Tests record instead.
  RetrySleep sleep;
};

// An OpenAI-compatible chat-completions endpoint.
class OpenAiChatProvider : public ModelProvider {
 public:
  static constexpr std::string_view kName = "openai_chat_completions";

  explicit OpenAiChatProvider(LlmConfig config, OpenAiChatProviderOptions options = {});

  std::string_view name() const override { return kName; }
  ModelCapabilities capabilities() const override;
  ModelEventStream stream_chat(const std::vector<nlohmann::json>& messages,
                               const std::vector<nlohmann::json>& tools,
                               const base::CancellationToken& cancel) const override;
  ModelCompletion complete_chat(const std::vector<nlohmann::json>& messages,
                                const std::vector<nlohmann::json>& tools,
                                const base::CancellationToken& cancel) const override;

  const LlmConfig& config() const { return config_; }

 private:
  LlmConfig config_;
  base::HttpClient client_;
  RetrySleep sleep_;
};

// The endpoint address: base_url without its trailing "/" characters, then
// "/chat/completions".
std::string chat_completions_url(std::string_view base_url);

// The request body as the endpoint receives it: compact JSON, every object's
// keys in ascending byte order.
std::string chat_request_body(const LlmConfig& config, std::vector<nlohmann::json> messages,
                              const std::vector<nlohmann::json>& tools, bool stream);

// Turns a parsed non-streamed answer into a completion. Throws tarnbeck::Error
// with "Provider response contains no choices", "Provider response contains no
// assistant message" or "Invalid tool arguments: …".
ModelCompletion normalize_openai_response(const nlohmann::json& response);

}  // namespace tarnbeck::agent_core
