#include "tarnbeck/agent_core/provider.hpp"

#include <utility>

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"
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

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* member(const json* value, const char* key) {
  return value == nullptr ? nullptr : member(*value, key);
}

std::optional<std::string> string_at(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

Error api_error(int status, const std::string& body) {
  return Error(fmt::format("LLM API error {}: {}", base::status_text(status), body));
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
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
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

ModelEventStream OpenAiChatProvider::stream_chat(const std::vector<json>& messages,
                                                 const std::vector<json>& tools,
                                                 const base::CancellationToken& cancel) const {
  base::HttpRequest request{
      "POST",
      chat_completions_url(config_.base_url),
      {{"Authorization", fmt::format("Bearer {}", config_.api_key)},
       {"Content-Type", "application/json"}},
      chat_request_body(config_, messages, tools, true)};

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<base::HttpStreamResponse> response;
    try {
      response = client_.open(request, cancel);
    } catch (const base::HttpError& e) {
      on_transport_error(e, attempt);
      sleep_(backoff(attempt), cancel);
      continue;
    }
    int status = response->status();
    if (is_success(status)) return openai_event_stream(std::move(response));

    std::string body;
    try {
      body = base::from_utf8_lossy(response->read_all());
    } catch (const base::HttpError& e) {
      if (e.is_cancelled()) throw;
      body.clear();  // a broken error body still tells us the status
    }
    if (is_retryable_status(status) && attempt + 1 < kMaxAttempts) {
      base::log_warn(kLogTarget, "retrying model request",
                     {{"provider", kName}, {"status", status}, {"attempt", attempt + 1}});
      sleep_(backoff(attempt), cancel);
      continue;
    }
    throw api_error(status, body);
  }
}

ModelCompletion OpenAiChatProvider::complete_chat(const std::vector<json>& messages,
                                                  const std::vector<json>& tools,
                                                  const base::CancellationToken& cancel) const {
  base::HttpRequest request{
      "POST",
      chat_completions_url(config_.base_url),
      {{"Authorization", fmt::format("Bearer {}", config_.api_key)},
       {"Content-Type", "application/json"}},
      chat_request_body(config_, messages, tools, false)};

  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<base::HttpStreamResponse> response;
    try {
      response = client_.open(request, cancel);
    } catch (const base::HttpError& e) {
      on_transport_error(e, attempt);
      sleep_(backoff(attempt), cancel);
      continue;
    }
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
        value = json::parse(body);
      } catch (const json::exception& e) {
        throw Error(fmt::format("Decode LLM response: {}", e.what()));
      }
      return normalize_openai_response(value);
    }
    if (is_retryable_status(status) && attempt + 1 < kMaxAttempts) {
      sleep_(backoff(attempt), cancel);
      continue;
    }
    throw api_error(status, body);
  }
}

LlmClient LlmClient::create(LlmConfig config, OpenAiChatProviderOptions options) {
  auto provider = std::make_shared<const OpenAiChatProvider>(config, std::move(options));
  return LlmClient{std::move(config), std::move(provider)};
}

ModelCompletion normalize_openai_response(const json& response) {
  const json* choices = member(response, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    throw Error("Provider response contains no choices");
  }
  const json& choice = choices->front();
  const json* message = member(choice, "message");
  if (message == nullptr) throw Error("Provider response contains no assistant message");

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
      try {
        call.arguments = json::parse(arguments);
      } catch (const json::exception& e) {
        throw Error(fmt::format("Invalid tool arguments: {}", e.what()));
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
