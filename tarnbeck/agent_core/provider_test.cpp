#include "tarnbeck/agent_core/provider.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "tarnbeck/base/log.hpp"
#include "tests/test_support.hpp"
#include "tests/fake_model_endpoint.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using testing::FakeModelEndpoint;
using testing::ScriptedAnswer;

// A provider whose waits between attempts are recorded instead of slept.
struct Harness {
  FakeModelEndpoint endpoint;
  std::vector<long> waits;
  LlmConfig config;
  milliseconds read_timeout{std::chrono::seconds(300)};

  Harness() {
    config.api_key = "sk-test";
    config.model = "test-model";
    config.base_url = endpoint.base_url();
  }

  std::shared_ptr<const ModelProvider> provider() {
    OpenAiChatProviderOptions options;
    options.http.read_timeout = read_timeout;
    options.sleep = [this](milliseconds d, const base::CancellationToken&) { waits.push_back(d.count()); };
    return std::make_shared<const OpenAiChatProvider>(config, options);
  }
};

std::vector<json> conversation() {
  return {json{{"role", "user"}, {"content", "list the files"}}};
}

json read_file_schema() {
  return json{{"type", "function"},
              {"function", {{"name", "read_file"}, {"parameters", {{"type", "object"}}}}}};
}

using tarnbeck::testing::error_of;

std::vector<std::string> drain(ModelEventStream stream) {
  std::vector<std::string> items;
  while (auto e = stream.next()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ModelStreamEvent::TextDelta>) items.push_back("text:" + v.text);
          if constexpr (std::is_same_v<T, ModelStreamEvent::FinishReason>) items.push_back("finish:" + v.reason);
          if constexpr (std::is_same_v<T, ModelStreamEvent::ToolCallDelta>) {
            items.push_back(fmt::format("tool:{}:{}:{}:{}", v.index, v.id.value_or("-"),
                                        v.name.value_or("-"), v.arguments));
          }
          if constexpr (std::is_same_v<T, ModelStreamEvent::Usage>) {
            items.push_back(fmt::format("usage:{}", v.usage.total_tokens.value_or(-1)));
          }
        },
        e->value);
  }
  return items;
}

TEST(OpenAiChatProvider, SendsTheConversationAndStreamsTheAnswerBack) {
  Harness h;
  h.config.base_url += "///";
  h.config.enable_thinking = true;
  std::string body = FakeModelEndpoint::sse_body({
      FakeModelEndpoint::text_chunk("Let me "),
      FakeModelEndpoint::text_chunk("look."),
      FakeModelEndpoint::tool_call_chunk(0, "call_1", "read_file", "{\"path\":"),
      FakeModelEndpoint::tool_call_chunk(0, std::nullopt, std::nullopt, "\"a.txt\"}"),
      FakeModelEndpoint::finish_chunk("tool_calls"),
      FakeModelEndpoint::usage_chunk(10, 5, 15),
  });
  // Pieces cut mid-line and mid-JSON, as a network would.
  h.endpoint.enqueue(FakeModelEndpoint::sse_answer(body, {3, 40, 41, 200, 333}));

  auto items = drain(h.provider()->stream_chat(conversation(), {read_file_schema()},
                                               base::CancellationToken()));
  EXPECT_EQ(items, (std::vector<std::string>{"text:Let me ", "text:look.",
                                              "tool:0:call_1:read_file:{\"path\":",
                                              "tool:0:-:-:\"a.txt\"}", "finish:tool_calls",
                                              "usage:15"}));

  auto requests = h.endpoint.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.header("Expect"));
  EXPECT_EQ(r.body,
            R"({"enable_thinking":true,"messages":[{"content":"list the files","role":"user"}],)"
            R"("model":"test-model","stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"read_file","parameters":)"
            R"({"type":"object"}},"type":"function"}]})");
}

TEST(OpenAiChatProvider, CompleteChatBodyHasNoStreamOptionsToolsOrThinking) {
  Harness h;
  h.endpoint.enqueue(FakeModelEndpoint::json_answer(FakeModelEndpoint::completion("done")));
  ModelCompletion c = h.provider()->complete_chat(conversation(), {}, base::CancellationToken());
  EXPECT_EQ(c.content, "done");
  EXPECT_EQ(c.finish_reason, "stop");
  ASSERT_EQ(h.endpoint.requests().size(), 1u);
  EXPECT_EQ(h.endpoint.requests()[0].body,
            R"({"messages":[{"content":"list the files","role":"user"}],"model":"test-model","stream":false})");
}

struct RetryCase {
  const char* name;
  std::vector<ScriptedAnswer> answers;
  std::size_t requests;
  std::vector<long> waits;
  std::string error;  // empty: the call succeeds; ending in ": " means a prefix
  std::vector<std::string> warnings;  // "status/attempt"
  // For a failure: its kind when set, and the transfer's own kind when the
  // transfer failed (nullopt: no HttpError anywhere in the chain).
  std::optional<ErrorKind> kind = std::nullopt;
  std::optional<base::HttpErrorKind> transfer = std::nullopt;
};

void run_retry_case(RetryCase& c, bool streamed) {
  Harness h;
  h.read_timeout = milliseconds(200);
  for (auto& a : c.answers) h.endpoint.enqueue(a);
  base::LogCapture logs;
  std::string error;
  try {
    if (streamed) {
      drain(h.provider()->stream_chat(conversation(), {}, base::CancellationToken()));
    } else {
      h.provider()->complete_chat(conversation(), {}, base::CancellationToken());
    }
  } catch (const Error& e) {
    error = e.what();
    if (c.kind) {
      EXPECT_EQ(e.kind(), *c.kind) << c.name;
    }
    const auto* http = e.find_in_chain<base::HttpError>();
    EXPECT_EQ(http ? std::optional(http->http_kind()) : std::nullopt, c.transfer) << c.name;
  }
  if (c.error.empty()) {
    EXPECT_EQ(error, "") << c.name;
  } else if (c.error.ends_with(": ")) {
    EXPECT_TRUE(error.starts_with(c.error)) << c.name << ": " << error;
    EXPECT_GT(error.size(), c.error.size()) << c.name;
  } else {
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_EQ(h.endpoint.requests().size(), c.requests) << c.name;
  EXPECT_EQ(h.waits, c.waits) << c.name;
  std::vector<std::string> warned;
  for (const auto& rec : logs.find("retrying model request")) {
    EXPECT_EQ(rec.level, base::LogLevel::Warn);
    EXPECT_EQ(rec.target, "tarnbeck_agent_core::provider");
    EXPECT_EQ(*rec.field("provider"), "openai_chat_completions");
    warned.push_back(*rec.field("status") + "/" + *rec.field("attempt"));
  }
  EXPECT_EQ(warned, c.warnings) << c.name;
}

TEST(OpenAiChatProvider, StreamChatRetriesBusyAndUnreachableEndpoints) {
  auto ok = [] { return FakeModelEndpoint::sse_answer({FakeModelEndpoint::text_chunk("ok")}); };
  auto err = FakeModelEndpoint::error_answer;
  RetryCase cases[] = {
      {"three 503s", {err(503, "one"), err(503, "two"), err(503, "three")}, 3, {250, 500},
       "LLM API error 503 Service Unavailable: three", {"503/1", "503/2"}, ErrorKind::kRemote},
      {"429 then 200", {err(429, "slow down"), ok()}, 2, {250}, "", {"429/1"}},
      {"400 is final", {err(400, "bad request body"), ok()}, 1, {},
       "LLM API error 400 Bad Request: bad request body", {}, ErrorKind::kRemote},
      {"401 is final", {err(401, "invalid key")}, 1, {}, "LLM API error 401 Unauthorized: invalid key", {},
       ErrorKind::kRemote},
      {"unknown status", {err(599, "x"), err(599, "x"), err(599, "y")}, 3, {250, 500},
       "LLM API error 599 <unknown status code>: y", {"599/1", "599/2"}},
      {"500 with a broken body counts as empty", {ScriptedAnswer::cut_short(500, "truncated", 3), ok()}, 2,
       {250}, "", {"500/1"}},
      // A stalled endpoint ends as a timeout and is retried like one.
      {"stalled endpoint", {ScriptedAnswer::stall(), ScriptedAnswer::stall(), ScriptedAnswer::stall()}, 3,
       {250, 500}, "LLM request failed: ", {}, ErrorKind::kTimedOut, base::HttpErrorKind::kTimeout},
      {"stall then answer", {ScriptedAnswer::stall(), ok()}, 2, {250}, "", {}},
      {"closed before any head", {ScriptedAnswer::close_without_answer(), ok()}, 1, {},
       "LLM request failed: ", {}, ErrorKind::kIo, base::HttpErrorKind::kTransport},
  };
  for (auto& c : cases) run_retry_case(c, /*streamed=*/true);
}

TEST(OpenAiChatProvider, CompleteChatRetriesWithoutLoggingAndFailsOnBrokenBodies) {
  auto ok = [] { return FakeModelEndpoint::json_answer(FakeModelEndpoint::completion("ok")); };
  auto err = FakeModelEndpoint::error_answer;
  RetryCase cases[] = {
      {"503, 503, 200", {err(503, "a"), err(503, "b"), ok()}, 3, {250, 500}, "", {}},
      {"three 502s", {err(502, "a"), err(502, "b"), err(502, "c")}, 3, {250, 500},
       "LLM API error 502 Bad Gateway: c", {}, ErrorKind::kRemote},
      // A status that means "not found" is still the endpoint's answer, not a missing file.
      {"404 is final", {err(404, "no such model")}, 1, {}, "LLM API error 404 Not Found: no such model", {},
       ErrorKind::kRemote},
      {"broken body is not retried", {ScriptedAnswer::cut_short(500, "truncated", 3), ok()}, 1, {},
       "Decode LLM response: ", {}, ErrorKind::kIo, base::HttpErrorKind::kBody},
      {"2xx that is not JSON", {ScriptedAnswer::respond(200, "<html>")}, 1, {}, "Decode LLM response: ", {}},
      // What follows a NUL is part of the body, and the fault is named
      // without quoting a huge body back.
      {"2xx with more after a NUL",
       {ScriptedAnswer::respond(200, std::string(R"({"choices":[{"message":{}}]})") + '\0' + "{}")}, 1, {},
       "Decode LLM response: trailing characters at line 1 column 29", {}},
      {"2xx with a huge unterminated string",
       {ScriptedAnswer::respond(200, R"({"choices":")" + std::string(10 << 20, 'x'))}, 1, {},
       "Decode LLM response: EOF while parsing a string at line 1 column 10485772", {}},
  };
  for (auto& c : cases) run_retry_case(c, /*streamed=*/false);
}

// Once the answer has begun it is not retried: a stall in the middle ends the
// stream, and the reader still learns it was a timeout of the transfer.
TEST(OpenAiChatProvider, AStallInsideTheStreamEndsItAsATimeout) {
  Harness h;
  h.read_timeout = milliseconds(200);
  h.endpoint.enqueue(FakeModelEndpoint::sse_answer(
                         FakeModelEndpoint::sse_body({FakeModelEndpoint::text_chunk("partial")}, false), {})
                         .then_stall());
  ModelEventStream stream = h.provider()->stream_chat(conversation(), {}, base::CancellationToken());
  ASSERT_TRUE(stream.next());
  try {
    stream.next();
    ADD_FAILURE() << "the stall did not end the stream";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("SSE read failed: operation timed out: ")) << e.what();
    EXPECT_EQ(e.kind(), ErrorKind::kTimedOut);
    const auto* http = e.find_in_chain<base::HttpError>();
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->http_kind(), base::HttpErrorKind::kTimeout);
  }
  EXPECT_EQ(h.endpoint.requests().size(), 1u);
  EXPECT_TRUE(h.waits.empty());
}

TEST(OpenAiChatProvider, RetriesRefusedConnectionsThenFails) {
  Harness h;
  h.config.base_url = fmt::format("http://127.0.0.1:{}/v1", testing::unused_port());
  std::string error = error_of([&] { h.provider()->stream_chat(conversation(), {}, {}); });
  EXPECT_TRUE(error.starts_with("LLM request failed: ")) << error;
  EXPECT_EQ(h.waits, (std::vector<long>{250, 500}));
}

TEST(OpenAiChatProvider, RefusesBadAddressesAndKeysWithoutSendingAnything) {
  Harness h;
  std::string host_port = h.endpoint.base_url().substr(std::string("http://").size());
  struct Case {
    std::string base_url;
    std::string api_key;
  };
  const Case cases[] = {
      {host_port, "sk-test"},  // would otherwise be guessed to be http
      {"file:///etc", "sk-test"},
      {"", "sk-test"},
      {h.endpoint.base_url(), "sk-test\r\nX-Injected: 1"},
      {h.endpoint.base_url(), "sk-\ttest\x7f"},
  };
  for (const auto& c : cases) {
    h.config.base_url = c.base_url;
    h.config.api_key = c.api_key;
    auto streamed = testing::failure_of([&] { h.provider()->stream_chat(conversation(), {}, {}); });
    auto completed = testing::failure_of([&] { h.provider()->complete_chat(conversation(), {}, {}); });
    for (const auto& failure : {streamed, completed}) {
      ASSERT_TRUE(failure) << c.base_url;
      EXPECT_TRUE(failure->text.starts_with("LLM request failed: ")) << c.base_url << ": " << failure->text;
      // Nothing was sent: the caller's own settings are at fault.
      EXPECT_EQ(failure->kind, ErrorKind::kInvalidInput) << c.base_url;
    }
  }
  EXPECT_EQ(h.endpoint.requests().size(), 0u);
  EXPECT_TRUE(h.waits.empty());
}

TEST(OpenAiChatProvider, CancellationEndsTheCallWithTheCancelledKind) {
  Harness h;
  h.endpoint.enqueue(ScriptedAnswer::stall());
  base::CancellationToken cancel;
  std::thread canceller([&] {
    h.endpoint.server().wait_for_requests(1);
    cancel.cancel();
  });
  try {
    h.provider()->stream_chat(conversation(), {}, cancel);
    ADD_FAILURE() << "no error";
  } catch (const base::HttpError& e) {
    EXPECT_TRUE(e.is_cancelled()) << e.what();
  }
  canceller.join();
  EXPECT_TRUE(h.waits.empty());
}

TEST(NormalizeOpenAiResponse, BuildsTheCompletionOrNamesWhatIsMissing) {
  ModelCompletion c = normalize_openai_response(json::parse(R"({"choices":[{"message":{
      "content":null,"tool_calls":[
        {"id":"a","function":{"name":"read_file","arguments":"{\"path\":\"x\"}"}},
        {"function":{"name":"list_files","arguments":"[1]"}},
        {"type":"function"}]}}],
      "usage":{}})"));
  EXPECT_EQ(c.content, "");
  EXPECT_EQ(c.finish_reason, "stop");
  ASSERT_EQ(c.tool_calls.size(), 3u);
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"a", "read_file", json{{"path", "x"}}}));
  EXPECT_EQ(c.tool_calls[1], (ToolCall{"tool_call_1", "list_files", json::array({1})}));
  EXPECT_EQ(c.tool_calls[2], (ToolCall{"tool_call_2", "", json::object()}));
  EXPECT_EQ(c.usage, LlmUsage{});

  c = normalize_openai_response(json::parse(
      R"({"choices":[{"message":{"content":[{"type":"text"}],"tool_calls":{}},"finish_reason":"length"}],"usage":null})"));
  EXPECT_EQ(c.content, "");
  EXPECT_TRUE(c.tool_calls.empty());
  EXPECT_EQ(c.finish_reason, "length");
  EXPECT_FALSE(c.usage);

  struct Case {
    const char* response;
    const char* error;  // a prefix when it ends in ": "
  };
  const Case failures[] = {
      {R"({})", "Provider response contains no choices"},
      {R"({"choices":{}})", "Provider response contains no choices"},
      {R"({"choices":[]})", "Provider response contains no choices"},
      {R"({"choices":[{"delta":{}}]})", "Provider response contains no assistant message"},
      {R"({"choices":["text"]})", "Provider response contains no assistant message"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":""}}]}}]})", "Invalid tool arguments: "},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{\"a\":"}}]}}]})",
       "Invalid tool arguments: "},
      {"{\"choices\":[{\"message\":{\"tool_calls\":[{\"function\":{\"arguments\":\"\xEF\xBB\xBF{}\"}}]}}]}",
       "Invalid tool arguments: "},
      // Arguments with more after a NUL are not the JSON before it.
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"{\"a\":1}\u0000{}"}}]}}]})",
       "Invalid tool arguments: trailing characters at line 1 column 8"},
      {R"({"choices":[{"message":{"tool_calls":[{"function":{"arguments":"[1]\u0000"}}]}}]})",
       "Invalid tool arguments: trailing characters at line 1 column 4"},
  };
  for (const auto& f : failures) {
    auto failure = testing::failure_of([&] { normalize_openai_response(json::parse(f.response)); });
    ASSERT_TRUE(failure) << f.response;
    EXPECT_EQ(failure->kind, ErrorKind::kInvalidInput) << f.response;
    const std::string& error = failure->text;
    if (std::string_view(f.error).ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(f.error)) << f.response << " -> " << error;
    } else {
      EXPECT_EQ(error, f.error) << f.response;
    }
  }
}

TEST(NormalizeOpenAiResponse, RefusesArgumentsNestedDeeperThanAnyCopyCouldSurvive) {
  // 200,000 nested arrays parse fine, but copying or printing them would
  // overflow the stack; they must be refused at the door.
  json response = json::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f"}}]}}]})");
  response["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] =
      std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(error_of([&] { normalize_openai_response(response); }),
            "Invalid tool arguments: nesting too deep");
}

TEST(OpenAiChatProvider, CapabilitiesReportTheConfiguration) {
  LlmConfig config;
  config.enable_thinking = true;
  ModelCapabilities caps = OpenAiChatProvider(config).capabilities();
  EXPECT_FALSE(caps.max_context_tokens);
  EXPECT_TRUE(caps.enable_thinking);
  config.max_context_tokens = 128000;
  EXPECT_EQ(OpenAiChatProvider(config).capabilities().max_context_tokens, 128000u);
}

}  // namespace
}  // namespace tarnbeck::agent_core
