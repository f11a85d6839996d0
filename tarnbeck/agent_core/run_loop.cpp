#include "tarnbeck/agent_core/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tarnbeck/agent_core/control.hpp"
#include "tarnbeck/agent_core/loop_helpers.hpp"
#include "tarnbeck/agent_core/model_stream.hpp"
#include "tarnbeck/agent_core/model_traces.hpp"
#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/tool_semantics.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/log.hpp"

namespace tarnbeck::agent_core {

LlmClient LlmClient::create(LlmConfig config, OpenAiChatProviderOptions options) {
  auto provider = std::make_shared<const OpenAiChatProvider>(config, std::move(options));
  return LlmClient{std::move(config), std::move(provider)};
}

std::uint64_t loop_step_limit(std::uint64_t max_steps) {
  return std::clamp<std::uint64_t>(max_steps, 1, 100);
}

namespace {

using nlohmann::json;
using base::LogField;
using base::LogLevel;

constexpr std::string_view kLogTarget = "tarnbeck_agent_core";
constexpr std::size_t kLogValueChars = 800;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

[[noreturn]] void fail_cancelled() { throw Error("Agent run cancelled", ErrorKind::kCancelled); }

// Runs a callback that races the run's cancellation. It runs on the run's
// thread with the run's control as the thread's current one, for callbacks
// that look there rather than take the control they are handed. Whatever it
// returns or throws after a cancellation is dropped: the run ends as
// cancelled.
template <class Work>
auto raced(const AgentControl& control, Work&& work) {
  if (control.is_cancelled()) fail_cancelled();
  CurrentAgentControlGuard current(control);
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      if (control.is_cancelled()) fail_cancelled();
    } else {
      auto result = work();
      if (control.is_cancelled()) fail_cancelled();
      return result;
    }
  } catch (...) {
    // Not only our own errors: a callback broken by the cancellation may fail
    // in any way, and the run still reports only that it was cancelled.
    if (control.is_cancelled()) fail_cancelled();
    throw;
  }
}

// What one model answer came to once its stream ended.
struct Answer {
  std::string text;
  std::vector<std::string> pieces;
  std::vector<ToolCall> calls;
  std::optional<LlmUsage> usage;
  std::optional<std::string> finish_reason;
};

// Folds the stream's tool-call pieces into drafts by stream index.
void add_tool_call_piece(std::map<std::uint64_t, ToolCallDraft>& drafts, std::uint64_t index,
                         const std::optional<std::string>& id,
                         const std::optional<std::string>& name, std::string_view arguments) {
  ToolCallDraft& draft = drafts[index];
  // Some endpoints repeat an empty id and name on every continuation piece;
  // taking those would wipe out the values the first piece carried.
  if (id && !id->empty()) draft.id = *id;
  if (name && !name->empty()) draft.name = *name;
  draft.arguments.append(arguments);
}

std::vector<ToolCall> finish_drafts(std::map<std::uint64_t, ToolCallDraft>& drafts) {
  std::vector<ToolCall> calls;
  calls.reserve(drafts.size());
  for (auto& [index, draft] : drafts) {
    ToolCall call;
    call.id = draft.id ? std::move(*draft.id) : fmt::format("tool_call_{}", index);
    call.name = draft.name ? std::move(*draft.name) : std::string();
    call.arguments = parse_model_json(draft.arguments).value_or(json::object());
    calls.push_back(std::move(call));
  }
  return calls;
}

// The numbers of one step's model request that its traces repeat.
struct StepFacts {
  std::uint64_t step_index = 0;
  std::uint64_t message_count = 0;
  std::uint64_t tool_count = 0;
  std::int64_t duration_ms = 0;
  std::string finish_reason;
};

std::vector<std::string> input_ids(const std::vector<QueuedAgentInput>& inputs) {
  std::vector<std::string> ids;
  for (const QueuedAgentInput& input : inputs) {
    if (!input.id.empty()) ids.push_back(input.id);
  }
  return ids;
}

json assistant_message_with_calls(const std::string& text, const std::vector<ToolCall>& calls) {
  json tool_calls = json::array();
  for (const ToolCall& call : calls) {
    tool_calls.push_back(json{{"id", call.id},
                              {"type", "function"},
                              {"function", {{"name", call.name}, {"arguments", compact(call.arguments)}}}});
  }
  return json{{"role", "assistant"}, {"content", text}, {"tool_calls", std::move(tool_calls)}};
}

class RunLoop {
 public:
  RunLoop(const LlmClient& client, std::vector<json> messages, const std::vector<json>& tools,
          std::shared_ptr<const tools::FileWorkspace> workspace, AgentControl control,
          const RunCallbacks& callbacks)
      : client_(client),
        conversation_(std::move(messages)),
        tools_(tools),
        workspace_(std::move(workspace)),
        control_(std::move(control)),
        execute_tools_(callbacks.execute_tools),
        on_text_(callbacks.on_text),
        on_event_(callbacks.on_event),
        on_messages_changed_(callbacks.on_messages_changed),
        before_model_request_(callbacks.before_model_request) {}

  LlmLoopOutput run() {
    emit(RunStarted{conversation_});
    step_limit_ = loop_step_limit(client_.config.max_steps);
    for (;;) {
      // The limit comes before the cancellation check: a run whose last
      // allowed step is done has finished, whatever arrives afterwards.
      if (step_counter_ == step_limit_) return limit_ending();
      const std::uint64_t step_index = step_counter_++;
      if (control_.is_cancelled()) fail_cancelled();
      take_inputs(control_.drain_inputs(), /*then_messages_changed=*/false);

      raced(control_, [&] { before_model_request_(conversation_); });

      StepFacts facts;
      facts.step_index = step_index;
      facts.message_count = conversation_.size();
      facts.tool_count = tools_.size();
      const auto started = std::chrono::steady_clock::now();
      if (base::log_enabled(LogLevel::Info)) {
        base::log_info(kLogTarget, "llm tool loop step start",
                       {{"run_id", control_.run_id()},
                        {"step_index", step_index},
                        {"model", client_.config.model},
                        {"message_count", facts.message_count},
                        {"tool_count", facts.tool_count}});
      }
      emit(ModelRequestStarted{ModelRequestStartTrace{step_index, std::string(provider_name()),
                                                      client_.config.model, facts.message_count,
                                                      facts.tool_count}});

      Answer answer = read_answer();
      facts.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
      facts.finish_reason = answer.finish_reason
                                ? *answer.finish_reason
                                : std::string(answer.calls.empty() ? "stop" : "tool_calls");
      emit(ModelRequestCompleted{ModelRequestCompletedTrace{
          step_index, std::string(provider_name()), client_.config.model, facts.duration_ms,
          facts.finish_reason, answer.usage}});
      json assistant_message = assistant_message_with_calls(answer.text, answer.calls);
      log_step_end(facts, answer);

      if (!answer.calls.empty()) {
        bool stop = run_tool_step(facts, answer, std::move(assistant_message));
        if (!stop) continue;
        auto inputs = control_.finish_or_drain_inputs();
        if (inputs.empty()) return finish();
        take_inputs(std::move(inputs), /*then_messages_changed=*/true);
        continue;
      }

      output_.content = answer.text;
      AgentStepTrace step = step_trace(facts, answer, json{{"role", "assistant"}, {"content", answer.text}});
      output_.steps.push_back(step);
      emit(StepFinished{std::move(step)});
      auto inputs = control_.finish_or_drain_inputs();
      if (inputs.empty()) {
        for (std::string& piece : answer.pieces) on_text_(std::move(piece));
        return finish();
      }
      // The answer stays in the conversation only when the run goes on to
      // answer the queued input.
      conversation_.push_back(std::move(assistant_message));
      take_inputs(std::move(inputs), /*then_messages_changed=*/true);
    }
  }

 private:
  void emit(AgentRunEvent event) {
    output_.events.push_back(event);
    on_event_(std::move(event));
  }

  std::string_view provider_name() const { return client_.provider->name(); }


  void take_inputs(std::vector<QueuedAgentInput> inputs, bool then_messages_changed) {
    if (inputs.empty()) return;
    emit(InputConsumed{input_ids(inputs)});
    for (QueuedAgentInput& input : inputs) conversation_.push_back(std::move(input.message));
    if (then_messages_changed) apply_messages_changed();
  }

  void apply_messages_changed() {
    MessagesUpdate update = on_messages_changed_(std::move(conversation_));
    conversation_ = std::move(update.messages);
    for (AgentRunEvent& event : update.events) emit(std::move(event));
  }

  // Starts the model request and folds its stream into one answer. Both the
  // request and every read honour the run's token, so a cancelled run stops
  // waiting on the endpoint at once.
  Answer read_answer() {
    const base::CancellationToken token = control_.cancellation_token();
    Answer answer;
    std::map<std::uint64_t, ToolCallDraft> drafts;
    try {
      ModelEventStream stream = client_.provider->stream_chat(conversation_, tools_, token);
      if (control_.is_cancelled()) fail_cancelled();
      while (std::optional<ModelStreamEvent> event = stream.next()) {
        if (control_.is_cancelled()) fail_cancelled();
        std::visit(
            [&](auto& piece) {
              using Piece = std::decay_t<decltype(piece)>;
              if constexpr (std::is_same_v<Piece, ModelStreamEvent::TextDelta>) {
                answer.text += piece.text;
                answer.pieces.push_back(std::move(piece.text));
              } else if constexpr (std::is_same_v<Piece, ModelStreamEvent::ToolCallDelta>) {
                add_tool_call_piece(drafts, piece.index, piece.id, piece.name, piece.arguments);
              } else if constexpr (std::is_same_v<Piece, ModelStreamEvent::Usage>) {
                answer.usage = std::move(piece.usage);
              } else {
                answer.finish_reason = std::move(piece.reason);
              }
            },
            event->value);
      }
    } catch (...) {
      // Whatever the request or the stream made of the cancellation, the run
      // reports it in one way.
      if (control_.is_cancelled()) fail_cancelled();
      throw;
    }
    if (control_.is_cancelled()) fail_cancelled();
    answer.calls = finish_drafts(drafts);
    return answer;
  }

  void log_step_end(const StepFacts& facts, const Answer& answer) const {
    if (!base::log_enabled(LogLevel::Info)) return;
    std::vector<LogField> fields = {{"run_id", control_.run_id()},
                                    {"step_index", facts.step_index},
                                    {"model", client_.config.model},
                                    {"duration_ms", facts.duration_ms},
                                    {"content_bytes", answer.text.size()},
                                    {"output_tool_count", answer.calls.size()}};
    if (answer.usage) {
      if (answer.usage->prompt_tokens) fields.emplace_back("prompt_tokens", *answer.usage->prompt_tokens);
      if (answer.usage->completion_tokens) {
        fields.emplace_back("completion_tokens", *answer.usage->completion_tokens);
      }
      if (answer.usage->total_tokens) fields.emplace_back("total_tokens", *answer.usage->total_tokens);
    }
    fields.emplace_back("finish_reason", facts.finish_reason);
    base::log_info(kLogTarget, "llm tool loop step end", std::move(fields));
  }

  AgentStepTrace step_trace(const StepFacts& facts, const Answer& answer, json assistant_message) const {
    AgentStepTrace step;
    step.step_index = facts.step_index;
    step.model = client_.config.model;
    step.message_count = facts.message_count;
    step.tool_count = facts.tool_count;
    step.duration_ms = facts.duration_ms;
    step.finish_reason = facts.finish_reason;
    step.usage = answer.usage;
    step.text = answer.text;
    step.assistant_message = std::move(assistant_message);
    return step;
  }

  void log_tool_call(const ToolCallTrace& trace) const {
    LogLevel level = trace.success ? LogLevel::Info : LogLevel::Warn;
    if (!base::log_enabled(level)) return;
    base::log(level, kLogTarget, trace.success ? "agent tool call" : "agent tool call failed",
              {{"run_id", control_.run_id()},
               {"tool_call_id", trace.tool_call_id},
               {"tool", trace.name},
               {"success", trace.success},
               {"duration_ms", trace.duration_ms},
               {"arguments", truncate_log_value(compact(trace.arguments), kLogValueChars)},
               {"result", truncate_log_value(compact(trace.result), kLogValueChars)}});
  }

  // Returns the result's stop.
  bool run_tool_step(const StepFacts& facts, const Answer& answer, json assistant_message) {
    conversation_.push_back(assistant_message);
    for (const ToolCall& call : answer.calls) {
      auto [side_effect, retry_safety] = default_tool_semantics(call.name);
      emit(ToolCallStarted{ToolCallStartTrace{facts.step_index, call.id, call.name, call.arguments,
                                              retry_safety, side_effect}});
    }
    if (base::log_enabled(LogLevel::Info)) {
      base::log_info(kLogTarget, "llm tool loop executing tools",
                     {{"run_id", control_.run_id()},
                      {"step_index", facts.step_index},
                      {"output_tool_count", answer.calls.size()}});
    }

    ToolExecutionResult result =
        raced(control_, [&] { return execute_tools_(answer.calls, conversation_, workspace_, control_); });

    merge_loaded_tools(tools_, result.loaded_tools);
    for (ToolCallTrace& trace : result.traces) {
      emit(ToolCallCompleted{trace});
      log_tool_call(trace);
    }
    if (base::log_enabled(LogLevel::Info)) {
      base::log_info(kLogTarget, "llm tool loop tools executed",
                     {{"run_id", control_.run_id()},
                      {"step_index", facts.step_index},
                      {"tool_message_count", result.messages.size()},
                      {"stop", result.stop}});
    }
    for (AgentRunEvent& event : result.events) emit(std::move(event));

    std::vector<json> tool_messages = std::move(result.messages);
    std::set<std::string, std::less<>> answered;
    for (const json& message : tool_messages) {
      if (!message.is_object()) continue;
      auto id = message.find("tool_call_id");
      if (id != message.end() && id->is_string()) answered.insert(id->get<std::string>());
    }
    for (const ToolCall& call : answer.calls) {
      if (answered.contains(call.id)) continue;
      base::log_warn(kLogTarget, "tool handler returned no tool message; inserting fallback",
                     {{"tool_call_id", call.id}, {"tool", call.name}});
      tool_messages.push_back(json{
          {"role", "tool"},
          {"tool_call_id", call.id},
          {"content", fmt::format("Tool failed: {}\nError: Tool call did not return a result.", call.name)}});
    }

    AgentStepTrace step = step_trace(facts, answer, std::move(assistant_message));
    step.tool_messages.reserve(tool_messages.size());
    for (const json& message : tool_messages) step.tool_messages.push_back(sanitize_message_for_trace(message));
    output_.steps.push_back(step);
    emit(StepFinished{std::move(step)});

    for (json& message : tool_messages) conversation_.push_back(std::move(message));
    apply_messages_changed();
    output_.content = answer.text;
    return result.stop;
  }

  LlmLoopOutput finish() {
    emit(RunFinished{false});
    output_.max_rounds_reached = false;
    return std::move(output_);
  }

  LlmLoopOutput limit_ending() {
    base::log_warn(kLogTarget, "llm tool loop reached max steps; returning partial output",
                   {{"run_id", control_.run_id()},
                    {"max_steps", step_limit_},
                    {"model", client_.config.model},
                    {"final_content_bytes", output_.content.size()}});
    auto inputs = control_.close_and_drain_inputs();
    // Too late to answer them, but the store must know they were taken.
    if (!inputs.empty()) emit(InputConsumed{input_ids(inputs)});
    emit(RunFinished{true});
    output_.max_rounds_reached = true;
    return std::move(output_);
  }

  const LlmClient& client_;
  std::vector<json> conversation_;
  std::vector<json> tools_;
  std::shared_ptr<const tools::FileWorkspace> workspace_;
  AgentControl control_;
  const ExecuteToolsFn& execute_tools_;
  const OnTextFn& on_text_;
  const OnEventFn& on_event_;
  const OnMessagesChangedFn& on_messages_changed_;
  const BeforeModelRequestFn& before_model_request_;
  std::uint64_t step_limit_ = 1;
  std::uint64_t step_counter_ = 0;
  LlmLoopOutput output_;
};

}  // namespace

LlmLoopOutput LlmClient::stream_with_tools_loop_json_with_trace_guarded(
    std::vector<nlohmann::json> messages, const std::vector<nlohmann::json>& tools,
    std::shared_ptr<const tools::FileWorkspace> workspace, AgentControl control,
    const RunCallbacks& callbacks) const {
  if (!callbacks.execute_tools) throw Error("a run needs a tool executor", ErrorKind::kInvalidInput);
  RunLoop loop(*this, std::move(messages), tools, std::move(workspace), std::move(control), callbacks);
  return loop.run();
}

}  // namespace tarnbeck::agent_core
