#include "tarnbeck/agent_core/provider.hpp"

#include <utility>

#include <fmt/format.h>

#include "tarnbeck/agent_core/json_access.hpp"
#include "tarnbeck/agent_core/loop_helpers.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/json_parse.hpp"
#include "tarnbeck/base/json_record.hpp"
#include "tarnbeck/base/log.hpp"
#include "tarnbeck/base/text.hpp"

namespace tarnbeck::agent_core {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "tarnbeck_agent_core::provider";
constexpr int kMaxAttempts = 3;

milliseconds backoff(int attempt) { return milliseconds(250 << attempt); }

bool is_retryable_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

bool is_success(int status) { return status >= 200 && status <= 299; }

void sleep_until_cancelled(milliseconds wait, const base::CancellationToken& cancel) {
  if (cancel.sleep(wait)) throw base::HttpError(base::HttpErrorKind::kCancelled, "request cancelled");
}


Error api_error(int status, const std::string& body) {
  return Error(fmt::format("LLM API error {}: {}", base::status_text(status), body), ErrorKind::kRemote);
}

// One attempt that got no response at all. Returns normally when the caller
// should wait and try again; throws when the call is over.
void on_transport_error(const base::HttpError& e, int attempt) {
  if (e.is_cancelled()) throw e;
  if (attempt + 1 < kMaxAttempts && (e.is_timeout() || e.is_connect())) return;
  throw Error(fmt::format("LLM request failed: {}", e.message()), e);
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return fmt::format("{}/chat/completions", base_url);
}

std::string chat_request_body(const LlmConfig& config, std::vector<json> messages,
                              const std::vector<json>& tools, bool stream) {
  // nlohmann's default object is an ordered map, so the dump lists every
  // object's keys sorted, nested ones included.
  json body = json::object();
  body["model"] = config.model;
  body["messages"] = json(std::move(messages));
  body["stream"] = stream;
  if (stream) body["stream_options"] = json{{"include_usage", true}};
  if (!tools.empty()) {
    body["tools"] = json(tools);
    body["tool_choice"] = "auto";
  }
  if (config.enable_thinking) body["enable_thinking"] = true;
  return base::json::dump(body);
}

OpenAiChatProvider::OpenAiChatProvider(LlmConfig config, OpenAiChatProviderOptions options)
    : config_(std::move(config)),
      client_(std::move(options.http)),
      sleep_(options.sleep ? std::move(options.sleep) : RetrySleep(&sleep_until_cancelled)) {}

ModelCapabilities OpenAiChatProvider::capabilities() const {
  ModelCapabilities caps;
  if (config_.max_context_tokens != 0) caps.max_context_tokens = config_.max_context_tokens;
  caps.aux_flag = config_.aux_flag;
  caps.enable_thinking = config_.enable_thinking;
  caps.supports_tools = true;
  caps.supports_images = false;
  caps.supports_parallel_tool_calls = false;
  return caps;
}

namespace {

// Sends one chat request up to kMaxAttempts times. A response goes to
// on_response, which gives the call's result, or nullopt to wait and try
// again; a request that got no response at all is retried on timeouts and
// connection failures only.
template <class Result, class OnResponse>
Result send_with_retries(const base::HttpClient& client, const RetrySleep& sleep,
                         const base::HttpRequest& request, const base::CancellationToken& cancel,
                         OnResponse on_response) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<base::HttpStreamResponse> response;
    try {
      response = client.open(request, cancel);
    } catch (const base::HttpError& e) {
      on_transport_error(e, attempt);
      sleep(backoff(attempt), cancel);
      continue;
    }
    if (std::optional<Result> result = on_response(std::move(response), attempt)) {
      return std::move(*result);
    }
    sleep(backoff(attempt), cancel);
  }
}

base::HttpRequest chat_request(const LlmConfig& config, const std::vector<json>& messages,
                               const std::vector<json>& tools, bool stream) {
  return base::HttpRequest{"POST",
                           chat_completions_url(config.base_url),
                           {{"Authorization", fmt::format("Bearer {}", config.api_key)},
                            {"Content-Type", "application/json"}},
                           chat_request_body(config, messages, tools, stream)};
}

bool retry_allowed(int status, int attempt) {
  return is_retryable_status(status) && attempt + 1 < kMaxAttempts;
}

}  // namespace

ModelEventStream OpenAiChatProvider::stream_chat(const std::vector<json>& messages,
                                                 const std::vector<json>& tools,
                                                 const base::CancellationToken& cancel) const {
  return send_with_retries<ModelEventStream>(
      client_, sleep_, chat_request(config_, messages, tools, true), cancel,
      [&](std::unique_ptr<base::HttpStreamResponse> response,
          int attempt) -> std::optional<ModelEventStream> {
        int status = response->status();
        if (is_success(status)) return openai_event_stream(std::move(response));
        std::string body;
        try {
          body = base::from_utf8_lossy(response->read_all());
        } catch (const base::HttpError& e) {
          if (e.is_cancelled()) throw;
          body.clear();  // a broken error body still tells us the status
        }
        if (retry_allowed(status, attempt)) {
          base::log_warn(kLogTarget, "retrying model request",
                         {{"provider", kName}, {"status", status}, {"attempt", attempt + 1}});
          return std::nullopt;
        }
        throw api_error(status, body);
      });
}

ModelCompletion OpenAiChatProvider::complete_chat(const std::vector<json>& messages,
                                                  const std::vector<json>& tools,
                                                  const base::CancellationToken& cancel) const {
  return send_with_retries<ModelCompletion>(
      client_, sleep_, chat_request(config_, messages, tools, false), cancel,
      [&](std::unique_ptr<base::HttpStreamResponse> response,
          int attempt) -> std::optional<ModelCompletion> {
        int status = response->status();
        std::string body;
        try {
          body = base::from_utf8_lossy(response->read_all());
        } catch (const base::HttpError& e) {
          if (e.is_cancelled()) throw;
          throw Error(fmt::format("Decode LLM response: {}", e.message()), e);
        }
        if (is_success(status)) {
          json value;
          try {
            value = base::parse_json_strict(body);
          } catch (const Error& e) {
            throw Error(fmt::format("Decode LLM response: {}", e.message()), e);
          }
          return normalize_openai_response(value);
        }
        if (retry_allowed(status, attempt)) return std::nullopt;
        throw api_error(status, body);
      });
}

ModelCompletion normalize_openai_response(const json& response) {
  const json* choices = member(response, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    throw Error("Provider response contains no choices", ErrorKind::kInvalidInput);
  }
  const json& choice = choices->front();
  const json* message = member(choice, "message");
  if (message == nullptr) throw Error("Provider response contains no assistant message", ErrorKind::kInvalidInput);

  ModelCompletion completion;
  const json* calls = member(message, "tool_calls");
  if (calls != nullptr && calls->is_array()) {
    std::size_t index = 0;
    for (const json& element : *calls) {
      const json* function = member(element, "function");
      std::string arguments = string_at(member(function, "arguments")).value_or("{}");
      ToolCall call;
      call.id = string_at(member(element, "id")).value_or(fmt::format("tool_call_{}", index));
      call.name = string_at(member(function, "name")).value_or("");
      // Depth-limited: a model can send nesting deep enough to overflow the
      // stack of every later copy or print of the value.
      try {
        call.arguments = parse_model_json_or_throw(arguments);
      } catch (const Error& e) {
        throw Error(fmt::format("Invalid tool arguments: {}", e.message()), e);
      }
      completion.tool_calls.push_back(std::move(call));
      ++index;
    }
  }
  completion.content = string_at(member(message, "content")).value_or("");
  completion.finish_reason = string_at(member(choice, "finish_reason")).value_or("stop");
  if (const json* usage = member(response, "usage"); usage != nullptr && !usage->is_null()) {
    completion.usage = parse_openai_usage(*usage);
  }
  return completion;
}

}  // namespace tarnbeck::agent_core
