#include "tarnbeck/agent_core/run_loop.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/run_store.hpp"
#include "tarnbeck/base/log.hpp"
#include "tests/fake_model_endpoint.hpp"
#include "tests/test_support.hpp"

namespace tarnbeck::agent_core {
namespace {

using nlohmann::json;
using testing::FakeModelEndpoint;

// --- a model that plays scripted answers -------------------------------------

// One step of a scripted answer body: bytes to hand out, a read that blocks
// until the request is cancelled, or a read that breaks.
struct Block {};
struct Break {
  std::string message;
};
using BodyStep = std::variant<std::string, Block, Break>;

struct ScriptedAnswer {
  std::vector<BodyStep> body;
  std::optional<std::string> start_error;  // the request itself fails
};

ScriptedAnswer answer_of(const std::vector<json>& chunks) {
  return {{FakeModelEndpoint::sse_body(chunks)}, std::nullopt};
}

json tool_chunk(std::uint64_t index, std::optional<std::string> id, std::optional<std::string> name,
                const std::string& arguments) {
  return FakeModelEndpoint::tool_call_chunk(index, std::move(id), std::move(name), arguments);
}

// Set once a scripted read is blocked, so a test can cancel at that moment.
struct BlockSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool blocked = false;

  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return blocked; });
  }
};

class ScriptedReader : public base::ChunkReader {
 public:
  ScriptedReader(std::vector<BodyStep> steps, base::CancellationToken cancel,
                 std::shared_ptr<BlockSignal> signal)
      : steps_(steps.begin(), steps.end()), cancel_(std::move(cancel)), signal_(std::move(signal)) {}

  std::optional<std::string> read_chunk() override {
    if (steps_.empty()) return std::nullopt;
    BodyStep step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* bytes = std::get_if<std::string>(&step)) return std::move(*bytes);
    if (auto* broken = std::get_if<Break>(&step)) {
      throw base::HttpError(base::HttpErrorKind::kBody, broken->message);
    }
    {
      std::lock_guard lock(signal_->mutex);
      signal_->blocked = true;
    }
    signal_->changed.notify_all();
    cancel_.wait();  // only a cancellation ends this read
    throw base::HttpError(base::HttpErrorKind::kCancelled, "transfer cancelled");
  }

 private:
  std::deque<BodyStep> steps_;
  base::CancellationToken cancel_;
  std::shared_ptr<BlockSignal> signal_;
};

struct SeenRequest {
  std::vector<json> messages;
  std::vector<json> tools;
};

class ScriptedProvider : public ModelProvider {
 public:
  // Answers in order; once they run out, every request gets `fallback`.
  // Only filled before a run starts.
  mutable std::deque<ScriptedAnswer> answers;
  ScriptedAnswer fallback = answer_of({FakeModelEndpoint::text_chunk("done")});
  std::shared_ptr<BlockSignal> block_signal = std::make_shared<BlockSignal>();

  std::string_view name() const override { return "scripted"; }
  ModelCapabilities capabilities() const override { return {}; }

  ModelEventStream stream_chat(const std::vector<json>& messages, const std::vector<json>& tools,
                               const base::CancellationToken& cancel) const override {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::move(messages), tools});
      if (answers.empty()) {
        answer = fallback;
      } else {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    if (answer.start_error) throw Error(*answer.start_error);
    return ModelEventStream(
        std::make_unique<ScriptedReader>(std::move(answer.body), cancel, block_signal));
  }

  ModelCompletion complete_chat(const std::vector<json>&, const std::vector<json>&,
                                const base::CancellationToken&) const override {
    throw Error("not used by the loop");
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<SeenRequest> seen_;
};

// --- the caller's side: an in-memory run store and recording callbacks -------

class MemoryRunStore : public RunStore {
 public:
  AgentEventEnvelope append(const RunKey& key, const AgentRunEvent& event) override {
    if (fail_on_type == run_event_type(event)) throw Error("store is full");
    AgentEventEnvelope envelope;
    envelope.schema_version = 2;
    envelope.event_id = fmt::format("event-{}", envelopes.size());
    envelope.run_id = key.run_id;
    envelope.turn_id = key.turn_id;
    envelope.sequence = envelopes.size();
    envelope.event = run_event_to_value(event);
    envelopes.push_back(envelope);
    return envelope;
  }

  std::vector<AgentEventEnvelope> envelopes;
  std::string fail_on_type;
};

json user(const std::string& text) { return json{{"role", "user"}, {"content", text}}; }

json tool_schema(const std::string& name) {
  return json{{"type", "function"},
              {"function", {{"name", name}, {"parameters", {{"type", "object"}}}}}};
}

json tool_message(const std::string& id, json content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(content)}};
}

// Answers every call with "ok {name}".
ToolExecutionResult answer_every_call(const std::vector<ToolCall>& calls) {
  ToolExecutionResult result;
  for (const ToolCall& call : calls) {
    result.messages.push_back(tool_message(call.id, "ok " + call.name));
    result.traces.push_back(ToolCallTrace{call.id, call.name, call.arguments, json("ok"), true, 1});
  }
  return result;
}

struct Harness {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  LlmConfig config = [] {
    LlmConfig c;
    c.model = "test-model";
    c.max_steps = 10;
    return c;
  }();
  AgentControl control = AgentControl::for_run("run-1");
  MemoryRunStore store;
  std::vector<json> tools = {tool_schema("read_file")};
  std::vector<std::string> timeline;
  std::vector<std::vector<ToolCall>> executed;

  std::function<ToolExecutionResult(const std::vector<ToolCall>&)> executor = answer_every_call;
  std::function<MessagesUpdate(std::vector<json>)> messages_changed = [](std::vector<json> m) {
    return MessagesUpdate{std::move(m), {}};
  };
  std::function<void()> hook = [] {};

  LlmLoopOutput run(std::vector<json> messages = {user("hi")}) {
    LlmClient client{config, provider};
    const RunKey key{"ws-1", control.run_id(), "turn-1"};
    RunCallbacks callbacks;
    callbacks.execute_tools = [&](std::vector<ToolCall> calls, const std::vector<json>&,
                                  const std::shared_ptr<const tools::FileWorkspace>&,
                                  const AgentControl& handed) {
      timeline.push_back("tools");
      executed.push_back(calls);
      // The loop hands over the run's own control, not a stranger's.
      EXPECT_EQ(handed.run_id(), control.run_id());
      EXPECT_TRUE(handed.cancellation_token().same_as(control.cancellation_token()));
      return executor(calls);
    };
    callbacks.on_text = [&](std::string piece) { timeline.push_back("text:" + piece); };
    callbacks.on_event = [&](AgentRunEvent event) {
      timeline.push_back(std::string(run_event_type(event)));
      store.append(key, event);
    };
    callbacks.on_messages_changed = [&](std::vector<json> messages) {
      timeline.push_back("changed");
      return messages_changed(std::move(messages));
    };
    callbacks.before_model_request = [&](const std::vector<json>&) {
      timeline.push_back("hook");
      hook();
    };
    return client.stream_with_tools_loop_json_with_trace_guarded(std::move(messages), tools, nullptr, control,
                                                                 callbacks);
  }

  // The error the run ends with.
  testing::Failure run_failure(std::vector<json> messages = {user("hi")}) {
    std::optional<testing::Failure> failure = testing::failure_of([&] { run(std::move(messages)); });
    if (!failure) {
      ADD_FAILURE() << "the run did not fail";
      return {};
    }
    return *failure;
  }
  std::string run_error(std::vector<json> messages = {user("hi")}) { return run_failure(std::move(messages)).text; }

  std::vector<std::string> stored_types() const {
    std::vector<std::string> types;
    for (const AgentEventEnvelope& envelope : store.envelopes) {
      types.push_back(envelope.event.at("type").get<std::string>());
    }
    return types;
  }

  std::vector<json> stored_of_type(const std::string& type) const {
    std::vector<json> found;
    for (const AgentEventEnvelope& envelope : store.envelopes) {
      if (envelope.event.at("type") == type) found.push_back(envelope.event);
    }
    return found;
  }
};

using Timeline = std::vector<std::string>;

// --- the four endings ---------------------------------------------------------

TEST(RunLoopEndings, AnsweredReplaysEveryPieceBetweenStepAndRunFinished) {
  Harness h;
  h.provider->answers.push_back(answer_of({FakeModelEndpoint::text_chunk("Hel"),
                                           FakeModelEndpoint::text_chunk(""),
                                           FakeModelEndpoint::text_chunk("lo"),
                                           FakeModelEndpoint::finish_chunk("stop"),
                                           FakeModelEndpoint::usage_chunk(10, 2, 12)}));
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "step_finished", "text:Hel", "text:",
                                  "text:lo", "run_finished"}));
  EXPECT_EQ(out.content, "Hello");
  EXPECT_FALSE(out.max_rounds_reached);
  ASSERT_EQ(out.events.size(), h.store.envelopes.size());
  for (std::size_t i = 0; i < out.events.size(); ++i) {
    EXPECT_EQ(run_event_to_value(out.events[i]), h.store.envelopes[i].event);
  }
  EXPECT_EQ(h.store.envelopes.back().event,
            json::parse(R"({"type":"run_finished","max_rounds_reached":false})"));

  ASSERT_EQ(out.steps.size(), 1u);
  const AgentStepTrace& step = out.steps[0];
  EXPECT_EQ(step.step_index, 0u);
  EXPECT_EQ(step.model, "test-model");
  EXPECT_EQ(step.message_count, 1u);
  EXPECT_EQ(step.tool_count, 1u);
  EXPECT_EQ(step.finish_reason, "stop");
  EXPECT_EQ(step.usage, (LlmUsage{10, 2, std::nullopt, std::nullopt, std::nullopt, 12}));
  EXPECT_EQ(step.text, "Hello");
  // Without tool calls the traced assistant message has no "tool_calls" at all.
  EXPECT_EQ(step.assistant_message, (json{{"role", "assistant"}, {"content", "Hello"}}));
  EXPECT_TRUE(step.tool_messages.empty());

  const json started = h.stored_of_type("model_request_started").at(0);
  EXPECT_EQ(started["trace"], json::parse(R"({"step_index":0,"provider":"scripted",
      "model":"test-model","message_count":1,"tool_count":1})"));
  const json completed = h.stored_of_type("model_request_completed").at(0)["trace"];
  EXPECT_EQ(completed["provider"], "scripted");
  EXPECT_EQ(completed["finish_reason"], "stop");
  EXPECT_EQ(completed["usage"]["total_tokens"], 12);
}

TEST(RunLoopEndings, StoppedEmitsTheMessagesChangedEventsThenFinishesWithoutText) {
  Harness h;
  h.provider->answers.push_back(answer_of({FakeModelEndpoint::text_chunk("Reading"),
                                           tool_chunk(0, "c1", "read_file", "{}")}));
  h.executor = [](const std::vector<ToolCall>& calls) {
    ToolExecutionResult result = answer_every_call(calls);
    result.stop = true;
    return result;
  };
  h.messages_changed = [](std::vector<json> messages) {
    return MessagesUpdate{std::move(messages), {InputAdded{{user("added")}}}};
  };
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "tool_call_started", "tools",
                                  "tool_call_completed", "step_finished", "changed", "input_added",
                                  "run_finished"}));
  EXPECT_EQ(out.content, "Reading");
  EXPECT_FALSE(out.max_rounds_reached);
  EXPECT_EQ(h.provider->seen().size(), 1u);
}

TEST(RunLoopEndings, StepLimitEndsWithoutTextAndWithTheLastAnswer) {
  Harness h;
  h.config.max_steps = 1;
  h.provider->fallback = answer_of({FakeModelEndpoint::text_chunk("again"),
                                    tool_chunk(0, "c1", "read_file", "{}")});
  base::LogCapture logs;
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "tool_call_started", "tools",
                                  "tool_call_completed", "step_finished", "changed",
                                  "run_finished"}));
  EXPECT_EQ(out.content, "again");
  EXPECT_TRUE(out.max_rounds_reached);
  EXPECT_EQ(h.store.envelopes.back().event["max_rounds_reached"], true);
  EXPECT_EQ(out.steps.size(), 1u);

  auto warning = logs.first("llm tool loop reached max steps; returning partial output");
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->level, base::LogLevel::Warn);
  EXPECT_EQ(warning->target, "tarnbeck_agent_core");
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : warning->fields) fields.emplace_back(f.name, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"run_id", "run-1"},
                        {"max_steps", "1"},
                        {"model", "test-model"},
                        {"final_content_bytes", "5"}}));
}

TEST(RunLoopEndings, FailuresEndTheRunWithTheirOwnErrorAndNothingAfter) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> arrange;
    std::string error;
    std::size_t requests;
    Timeline timeline;
  };
  const std::vector<Case> cases = {
      {"event store refuses run_started",
       [](Harness& h) { h.store.fail_on_type = "run_started"; }, "store is full", 0,
       {"run_started"}},
      {"hook fails", [](Harness& h) { h.hook = [] { throw Error("hook says no"); }; },
       "hook says no", 0, {"run_started", "hook"}},
      {"request fails",
       [](Harness& h) { h.provider->answers.push_back({{}, "LLM API error 400 Bad Request: no"}); },
       "LLM API error 400 Bad Request: no", 1, {"run_started", "hook", "model_request_started"}},
      {"stream breaks after text",
       [](Harness& h) {
         h.provider->answers.push_back(
             {{FakeModelEndpoint::sse_body({FakeModelEndpoint::text_chunk("par")}, false),
               Break{"connection reset"}},
              std::nullopt});
       },
       "SSE read failed: connection reset", 1, {"run_started", "hook", "model_request_started"}},
      {"stream holds a bad line",
       [](Harness& h) { h.provider->answers.push_back({{std::string("data: {nope\n")}, std::nullopt}); },
       "", 1, {"run_started", "hook", "model_request_started"}},
      {"store refuses step_finished",
       [](Harness& h) { h.store.fail_on_type = "step_finished"; }, "store is full", 1,
       {"run_started", "hook", "model_request_started", "model_request_completed",
        "step_finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.arrange(h);
    std::string error = h.run_error();
    if (c.error.empty()) {
      EXPECT_TRUE(error.starts_with("Invalid provider stream event: ")) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(h.provider->seen().size(), c.requests);
    EXPECT_EQ(h.timeline, c.timeline);
  }
}

// --- one answer's tool calls --------------------------------------------------

TEST(RunLoopDrafts, PiecesAssembleByIndexIntoCallsAndTheAssistantMessage) {
  Harness h;
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  h.provider->answers.push_back(answer_of({
      tool_chunk(1, "call_b", "write_file", "{\"pa"),
      tool_chunk(0, std::nullopt, "read_file", ""),
      // Continuation pieces with an empty id and name keep what was held.
      tool_chunk(1, "", "", "th\": \"a.txt\", \"content\""),
      tool_chunk(1, std::nullopt, std::nullopt, ": \"x\"}"),
      tool_chunk(2, "first", "old_name", " [1,"),
      tool_chunk(2, "second", "edit_file", "2] "),
      tool_chunk(3, std::nullopt, std::nullopt, "{\"cut\": "),
      tool_chunk(4, "", "run_command", deep),
      tool_chunk(5, "c5", "list_files", "{\"z\": 1, \"a\": {\"y\": 2, \"b\": 3}}"),
  }));
  LlmLoopOutput out = h.run();

  ASSERT_EQ(h.executed.size(), 1u);
  const std::vector<ToolCall> expected = {
      {"tool_call_0", "read_file", json::object()},
      {"call_b", "write_file", json{{"path", "a.txt"}, {"content", "x"}}},
      {"second", "edit_file", json::array({1, 2})},
      {"tool_call_3", "", json::object()},
      {"tool_call_4", "run_command", json::object()},
      {"c5", "list_files", json::parse(R"({"z":1,"a":{"y":2,"b":3}})")},
  };
  EXPECT_EQ(h.executed[0], expected);

  // The model sees its calls again with the arguments rewritten compactly.
  const json assistant = h.provider->seen().at(1).messages.at(1);
  EXPECT_EQ(assistant.dump(), json::parse(R"({"role":"assistant","content":"","tool_calls":[
      {"id":"tool_call_0","type":"function","function":{"name":"read_file","arguments":"{}"}},
      {"id":"call_b","type":"function","function":{"name":"write_file",
        "arguments":"{\"content\":\"x\",\"path\":\"a.txt\"}"}},
      {"id":"second","type":"function","function":{"name":"edit_file","arguments":"[1,2]"}},
      {"id":"tool_call_3","type":"function","function":{"name":"","arguments":"{}"}},
      {"id":"tool_call_4","type":"function","function":{"name":"run_command","arguments":"{}"}},
      {"id":"c5","type":"function","function":{"name":"list_files",
        "arguments":"{\"a\":{\"b\":3,\"y\":2},\"z\":1}"}}]})").dump());
  EXPECT_EQ(out.steps.at(0).assistant_message, assistant);
  EXPECT_EQ(out.steps.at(0).finish_reason, "tool_calls");
  EXPECT_EQ(out.steps.at(1).finish_reason, "stop");

  // Every call is classified before the executor runs.
  std::vector<std::string> classes;
  for (const json& event : h.stored_of_type("tool_call_started")) {
    const json& trace = event["trace"];
    EXPECT_EQ(trace["step_index"], 0);
    classes.push_back(trace["tool_call_id"].get<std::string>() + " " +
                      trace["side_effect"].get<std::string>() + " " +
                      trace["retry_safety"].get<std::string>());
  }
  EXPECT_EQ(classes, (std::vector<std::string>{
                         "tool_call_0 none safe", "call_b workspace idempotent",
                         "second workspace unsafe", "tool_call_3 external unsafe",
                         "tool_call_4 workspace unsafe", "c5 none safe"}));
}

TEST(RunLoopDrafts, AReportedFinishReasonIsKept) {
  Harness h;
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "read_file", "{}"),
                                           FakeModelEndpoint::finish_chunk("length")}));
  h.provider->fallback = answer_of({FakeModelEndpoint::finish_chunk("content_filter")});
  LlmLoopOutput out = h.run();
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_EQ(out.steps[0].finish_reason, "length");
  EXPECT_EQ(out.steps[1].finish_reason, "content_filter");
  EXPECT_EQ(out.content, "");
}

// --- tool steps ---------------------------------------------------------------

TEST(RunLoopToolStep, CallsWithoutAMessageGetFallbacksAfterTheExecutorsMessages) {
  Harness h;
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "read_file", "{}"),
                                           tool_chunk(1, "c2", "write_file", "{}")}));
  h.executor = [](const std::vector<ToolCall>& calls) {
    ToolExecutionResult result;
    result.messages.push_back(tool_message("c1", "read"));
    // Not a string id: it answers no call.
    result.messages.push_back(json{{"role", "tool"}, {"tool_call_id", 2}, {"content", "odd"}});
    result.traces.push_back(ToolCallTrace{"c1", "read_file", calls[0].arguments, "read", true, 3});
    return result;
  };
  base::LogCapture logs;
  LlmLoopOutput out = h.run();

  const std::vector<json> expected_tool_messages = {
      tool_message("c1", "read"),
      json{{"role", "tool"}, {"tool_call_id", 2}, {"content", "odd"}},
      tool_message("c2", "Tool failed: write_file\nError: Tool call did not return a result."),
  };
  const std::vector<json> second = h.provider->seen().at(1).messages;
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(std::vector<json>(second.begin() + 2, second.end()), expected_tool_messages);
  EXPECT_EQ(out.steps.at(0).tool_messages, expected_tool_messages);

  auto executed = logs.first("llm tool loop tools executed");
  ASSERT_TRUE(executed.has_value());
  EXPECT_EQ(*executed->field("tool_message_count"), "2");
  EXPECT_EQ(*executed->field("stop"), "false");
  auto fallback = logs.find("tool handler returned no tool message; inserting fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, base::LogLevel::Warn);
  EXPECT_EQ(*fallback[0].field("tool_call_id"), "c2");
  EXPECT_EQ(*fallback[0].field("tool"), "write_file");
}

TEST(RunLoopToolStep, TracesDropImagesWhileTheConversationKeepsThem) {
  Harness h;
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "view_image", "{}")}));
  const json original = tool_message(
      "c1", json::array({json{{"type", "text"}, {"text", "data:image/png;base64,AAAA"}},
                         json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}},
                         json{{"type", "text"}, {"text", "shows data:image/png inline"}}}));
  h.executor = [&](const std::vector<ToolCall>&) {
    ToolExecutionResult result;
    result.messages.push_back(original);
    return result;
  };
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.provider->seen().at(1).messages.at(2), original);
  const json traced = tool_message(
      "c1", json::array({json{{"type", "text"}, {"text", "<image data omitted>"}},
                         json{{"type", "text"}, {"text", "shows data:image/png inline"}}}));
  EXPECT_EQ(out.steps.at(0).tool_messages, std::vector<json>{traced});
  EXPECT_EQ(h.stored_of_type("step_finished").at(0)["step"]["tool_messages"], json::array({traced}));
}

TEST(RunLoopToolStep, EventsAndLoadedToolsReachTheRightPlaces) {
  Harness h;
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "load_toolset", "{\"name\":\"x\"}")}));
  h.executor = [](const std::vector<ToolCall>& calls) {
    ToolExecutionResult result = answer_every_call(calls);
    result.events.push_back(RunResumed{"loaded"});
    result.loaded_tools = {tool_schema("read_file"), tool_schema("fetch_url"), json{{"x", 1}}};
    return result;
  };
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "tool_call_started", "tools",
                                  "tool_call_completed", "run_resumed", "step_finished", "changed",
                                  "hook", "model_request_started", "model_request_completed",
                                  "step_finished", "text:done", "run_finished"}));
  const auto seen = h.provider->seen();
  EXPECT_EQ(seen.at(0).tools, std::vector<json>{tool_schema("read_file")});
  EXPECT_EQ(seen.at(1).tools, (std::vector<json>{tool_schema("read_file"), tool_schema("fetch_url")}));
  EXPECT_EQ(out.steps.at(1).tool_count, 2u);
  EXPECT_EQ(out.steps.at(1).message_count, 3u);
}

TEST(RunLoopToolStep, LogsToolCallsWithValuesCutAt800Characters) {
  Harness h;
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xC3\xA9";  // é
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "read_file", "{}"),
                                           tool_chunk(1, "c2", "run_command", "{}"),
                                           FakeModelEndpoint::usage_chunk(7, 3, 10)}));
  h.executor = [&](const std::vector<ToolCall>& calls) {
    ToolExecutionResult result;
    result.traces.push_back(ToolCallTrace{"c1", "read_file", json(long_text), json{{"ok", 1}}, true, 4});
    result.traces.push_back(ToolCallTrace{"c2", "run_command", calls[1].arguments, "boom", false, 5});
    return result;
  };
  base::LogCapture logs;
  h.run();

  auto names = [](const base::LogRecord& record) {
    std::vector<std::string> out;
    for (const auto& f : record.fields) out.push_back(f.name);
    return out;
  };
  auto ok = logs.first("agent tool call");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->level, base::LogLevel::Info);
  EXPECT_EQ(names(*ok), (std::vector<std::string>{"run_id", "tool_call_id", "tool", "success",
                                                  "duration_ms", "arguments", "result"}));
  // The compact JSON text of the argument is a quote and 1,000 characters.
  EXPECT_EQ(*ok->field("arguments"), "\"" + long_text.substr(0, 799 * 2) + "...");
  EXPECT_EQ(*ok->field("result"), "{\"ok\":1}");
  auto failed = logs.first("agent tool call failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, base::LogLevel::Warn);
  EXPECT_EQ(*failed->field("success"), "false");
  EXPECT_EQ(*failed->field("result"), "\"boom\"");

  auto start = logs.first("llm tool loop step start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(names(*start), (std::vector<std::string>{"run_id", "step_index", "model",
                                                     "message_count", "tool_count"}));
  auto ends = logs.find("llm tool loop step end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(names(ends[0]),
            (std::vector<std::string>{"run_id", "step_index", "model", "duration_ms",
                                      "content_bytes", "output_tool_count", "prompt_tokens",
                                      "completion_tokens", "total_tokens", "finish_reason"}));
  EXPECT_EQ(*ends[0].field("output_tool_count"), "2");
  // No usage reported: no token fields at all.
  EXPECT_EQ(names(ends[1]), (std::vector<std::string>{"run_id", "step_index", "model",
                                                      "duration_ms", "content_bytes",
                                                      "output_tool_count", "finish_reason"}));
  auto executing = logs.first("llm tool loop executing tools");
  ASSERT_TRUE(executing.has_value());
  EXPECT_EQ(names(*executing), (std::vector<std::string>{"run_id", "step_index", "output_tool_count"}));
}

// --- the step limit -----------------------------------------------------------

TEST(RunLoopLimit, MaxStepsIsClampedToOneThroughHundred) {
  for (auto [max_steps, requests] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {0, 1}, {1, 1}, {3, 3}, {100, 100}, {250, 100}}) {
    SCOPED_TRACE(max_steps);
    Harness h;
    h.config.max_steps = max_steps;
    h.provider->fallback = answer_of({tool_chunk(0, std::nullopt, "read_file", "{}")});
    LlmLoopOutput out = h.run();
    EXPECT_EQ(h.provider->seen().size(), requests);
    EXPECT_EQ(out.steps.size(), requests);
    EXPECT_TRUE(out.max_rounds_reached);
  }
}

TEST(RunLoopLimit, ACancellationAfterTheLastRaceIsNotReported) {
  Harness h;
  h.config.max_steps = 1;
  h.provider->fallback = answer_of({tool_chunk(0, "c1", "read_file", "{}")});
  // on_messages_changed is never raced: the cancellation is only seen at the
  // next step head, which meets the limit first.
  h.messages_changed = [&](std::vector<json> messages) {
    h.control.cancel();
    return MessagesUpdate{std::move(messages), {}};
  };
  LlmLoopOutput out = h.run();
  EXPECT_TRUE(out.max_rounds_reached);
  EXPECT_EQ(h.timeline.back(), "run_finished");
}

// --- queued input -------------------------------------------------------------

TEST(RunLoopInput, QueuedInputIsTakenAtTheHeadAndAfterAnAnswer) {
  Harness h;
  h.control.queue_input({"in-1", user("first extra")});
  h.control.queue_input({"", user("nameless")});
  int hooks = 0;
  h.hook = [&] {
    if (hooks++ == 0) h.control.queue_input({"in-2", user("while answering")});
  };
  h.provider->answers.push_back(answer_of({FakeModelEndpoint::text_chunk("one")}));
  h.provider->answers.push_back(answer_of({FakeModelEndpoint::text_chunk("two")}));
  LlmLoopOutput out = h.run();

  EXPECT_EQ(h.timeline, (Timeline{"run_started", "input_consumed", "hook", "model_request_started",
                                  "model_request_completed", "step_finished", "input_consumed",
                                  "changed", "hook", "model_request_started",
                                  "model_request_completed", "step_finished", "text:two",
                                  "run_finished"}));
  const auto consumed = h.stored_of_type("input_consumed");
  EXPECT_EQ(consumed.at(0)["input_ids"], json::array({"in-1"}));
  EXPECT_EQ(consumed.at(1)["input_ids"], json::array({"in-2"}));

  const auto seen = h.provider->seen();
  EXPECT_EQ(seen.at(0).messages,
            (std::vector<json>{user("hi"), user("first extra"), user("nameless")}));
  // The first answer enters the conversation, with an empty "tool_calls",
  // only because input followed it.
  EXPECT_EQ(seen.at(1).messages,
            (std::vector<json>{user("hi"), user("first extra"), user("nameless"),
                               json{{"role", "assistant"}, {"content", "one"}, {"tool_calls", json::array()}},
                               user("while answering")}));
  EXPECT_EQ(out.content, "two");
  EXPECT_FALSE(h.control.accepting_inputs());
}

TEST(RunLoopInput, InputQueuedWhileToolsAskToStopKeepsTheRunGoing) {
  Harness h;
  h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "read_file", "{}")}));
  h.executor = [&](const std::vector<ToolCall>& calls) {
    h.control.queue_input({"in-1", user("one more thing")});
    ToolExecutionResult result = answer_every_call(calls);
    result.stop = true;
    return result;
  };
  LlmLoopOutput out = h.run();

  // The conversation is handed over once for the tool messages and once more
  // for the input taken after them.
  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "tool_call_started", "tools",
                                  "tool_call_completed", "step_finished", "changed",
                                  "input_consumed", "changed", "hook", "model_request_started",
                                  "model_request_completed", "step_finished", "text:done",
                                  "run_finished"}));
  const auto seen = h.provider->seen();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].messages.size(), 4u);
  EXPECT_EQ(seen[1].messages[2], tool_message("c1", "ok read_file"));
  EXPECT_EQ(seen[1].messages[3], user("one more thing"));
  EXPECT_EQ(out.content, "done");
  EXPECT_FALSE(out.max_rounds_reached);
}

TEST(RunLoopInput, InputAfterTheLastAllowedStepIsConsumedWithoutAnotherRequest) {
  Harness h;
  h.config.max_steps = 1;
  h.hook = [&] { h.control.queue_input({"late", user("late")}); };
  LlmLoopOutput out = h.run();
  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started",
                                  "model_request_completed", "step_finished", "input_consumed",
                                  "changed", "run_finished"}));
  EXPECT_EQ(h.provider->seen().size(), 1u);
  EXPECT_TRUE(out.max_rounds_reached);
  EXPECT_EQ(out.content, "done");
}

TEST(RunLoopInput, InputQueuedWhileTheLimitEndsIsReportedOnly) {
  Harness h;
  h.config.max_steps = 1;
  h.provider->fallback = answer_of({tool_chunk(0, "c1", "read_file", "{}")});
  h.messages_changed = [&](std::vector<json> messages) {
    h.control.queue_input({"too-late", user("too late")});
    return MessagesUpdate{std::move(messages), {}};
  };
  LlmLoopOutput out = h.run();
  EXPECT_EQ(h.stored_types().back(), "run_finished");
  EXPECT_EQ(h.stored_of_type("input_consumed").at(0)["input_ids"], json::array({"too-late"}));
  EXPECT_TRUE(out.max_rounds_reached);
  EXPECT_FALSE(h.control.accepting_inputs());
}

// --- cancellation -------------------------------------------------------------

// However the cancellation reached the run, callers see it by its kind.
const testing::Failure kRunCancelled{"Agent run cancelled", ErrorKind::kCancelled};

TEST(RunLoopCancel, BeforeTheStartOnlyRunStartedGetsThrough) {
  Harness h;
  h.control.queue_input({"in-1", user("queued")});
  h.control.cancel();
  EXPECT_EQ(h.run_failure(), kRunCancelled);
  // The step head tests the cancellation before it takes queued input.
  EXPECT_EQ(h.timeline, Timeline{"run_started"});
  EXPECT_TRUE(h.provider->seen().empty());
  EXPECT_EQ(h.control.drain_inputs().size(), 1u);
}

TEST(RunLoopCancel, DuringTheHookOrTheToolsTheResultIsDropped) {
  {
    Harness h;
    // A wait inside the hook that the cancellation broke: the run reports the
    // cancellation, not the hook's own failure.
    h.hook = [&] {
      h.control.cancel();
      throw Error("hook wait interrupted");
    };
    EXPECT_EQ(h.run_failure(), kRunCancelled);
    EXPECT_TRUE(h.provider->seen().empty());
  }
  {
    Harness h;
    // Broken in a way that is not one of our own errors: still a cancellation.
    h.hook = [&] {
      h.control.cancel();
      throw std::runtime_error("interrupted system call");
    };
    EXPECT_EQ(h.run_failure(), kRunCancelled);
  }
  {
    Harness h;
    h.provider->answers.push_back(answer_of({tool_chunk(0, "c1", "read_file", "{}")}));
    h.executor = [&](const std::vector<ToolCall>& calls) {
      // Besides the control it is handed, the executor finds the run's control
      // as the thread's current one, for code that still looks there.
      EXPECT_TRUE(current_agent_control().has_value());
      h.control.cancel();
      return answer_every_call(calls);
    };
    EXPECT_EQ(h.run_failure(), kRunCancelled);
    EXPECT_EQ(h.timeline.back(), "tools");
    EXPECT_FALSE(current_agent_control().has_value());
  }
}

TEST(RunLoopCancel, DuringAStreamReadTheRunEndsAtOnce) {
  Harness h;
  h.provider->answers.push_back(
      {{FakeModelEndpoint::sse_body({FakeModelEndpoint::text_chunk("partial")}, false), Block{}},
       std::nullopt});
  std::promise<testing::Failure> failure;
  auto ended = failure.get_future();
  std::thread run([&] { failure.set_value(h.run_failure()); });
  // The read now blocks until the request's token is cancelled.
  h.provider->block_signal->wait();
  h.control.cancel();
  // How soon the run ends is measured in bench/loop_bench.cpp; here it only
  // has to end, and a run that ignores the token must not hang the suite.
  if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the run still reads 30 s after its cancellation";
    std::abort();
  }
  run.join();

  EXPECT_EQ(ended.get(), kRunCancelled);
  EXPECT_EQ(h.timeline, (Timeline{"run_started", "hook", "model_request_started"}));
}

// --- through the real provider ------------------------------------------------

TEST(RunLoopOverHttp, ASecondRequestCarriesTheToolStep) {
  FakeModelEndpoint endpoint;
  endpoint.enqueue(FakeModelEndpoint::sse_answer(std::vector<json>{
      FakeModelEndpoint::text_chunk("Let me look."),
      FakeModelEndpoint::tool_call_chunk(0, "call_1", "read_file", "{\"path\":"),
      FakeModelEndpoint::tool_call_chunk(0, "", "", "\"notes.md\"}"),
      FakeModelEndpoint::finish_chunk("tool_calls"),
      FakeModelEndpoint::usage_chunk(20, 5, 25),
  }));
  endpoint.enqueue(FakeModelEndpoint::sse_answer(
      FakeModelEndpoint::sse_body({FakeModelEndpoint::text_chunk("It says hi."),
                                   FakeModelEndpoint::finish_chunk("stop")}),
      {7, 30}));

  Harness h;
  h.config.base_url = endpoint.base_url() + "/";
  h.config.api_key = "sk-test";
  h.provider = nullptr;
  LlmClient client = LlmClient::create(h.config);
  std::vector<json> events;
  std::vector<std::string> texts;
  RunCallbacks callbacks;
  callbacks.execute_tools = [](std::vector<ToolCall> calls, const std::vector<json>&,
                               const std::shared_ptr<const tools::FileWorkspace>&, const AgentControl&) {
    ToolExecutionResult result;
    result.messages.push_back(tool_message(calls.at(0).id, "hi"));
    result.traces.push_back(ToolCallTrace{calls[0].id, calls[0].name, calls[0].arguments, "hi", true, 1});
    return result;
  };
  callbacks.on_text = [&](std::string piece) { texts.push_back(std::move(piece)); };
  callbacks.on_event = [&](AgentRunEvent event) { events.push_back(run_event_to_value(event)); };
  LlmLoopOutput out = client.stream_with_tools_loop_json_with_trace_guarded(
      {user("What is in notes.md?")}, h.tools, nullptr, h.control, callbacks);

  EXPECT_EQ(out.content, "It says hi.");
  EXPECT_EQ(texts, std::vector<std::string>{"It says hi."});
  EXPECT_EQ(events.back(), json::parse(R"({"type":"run_finished","max_rounds_reached":false})"));
  EXPECT_EQ(out.steps.at(0).usage, (LlmUsage{20, 5, std::nullopt, std::nullopt, std::nullopt, 25}));

  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  EXPECT_EQ(requests[1].body,
            R"({"messages":[{"content":"What is in notes.md?","role":"user"},)"
            R"({"content":"Let me look.","role":"assistant","tool_calls":[{"function":)"
            R"({"arguments":"{\"path\":\"notes.md\"}","name":"read_file"},"id":"call_1",)"
            R"("type":"function"}]},{"content":"hi","role":"tool","tool_call_id":"call_1"}],)"
            R"("model":"test-model","stream":true,"stream_options":{"include_usage":true},)"
            R"("tool_choice":"auto","tools":[{"function":{"name":"read_file","parameters":)"
            R"({"type":"object"}},"type":"function"}]})");
}

}  // namespace
}  // namespace tarnbeck::agent_core
