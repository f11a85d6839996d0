#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/control.hpp"
#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/agent_core/run_event.hpp"
#include "tarnbeck/agent_core/step_traces.hpp"
#include "tarnbeck/agent_core/tool_call.hpp"

namespace tarnbeck::agent_core {

namespace tools {
class FileWorkspace;
}

// A tool call being assembled from the pieces of one stream index.
struct ToolCallDraft {
  std::string arguments;            // every piece, in arrival order
  std::optional<std::string> id;    // the last non-empty id received
  std::optional<std::string> name;  // the last non-empty name received
};

// What the tool executor gives back for the tool calls of one step.
struct ToolExecutionResult {
  // Chat messages with "role" "tool", a "tool_call_id" and a "content".
  std::vector<nlohmann::json> messages;
  std::vector<ToolCallTrace> traces;          // one per finished call, in order
  std::vector<AgentRunEvent> events;          // reported after the completions
  std::vector<nlohmann::json> loaded_tools;   // offered from the next step on
  bool stop = false;                          // end after this step unless input is queued
};

// The result of a run that ended normally.
struct LlmLoopOutput {
  std::string content;                 // text of the last model answer
  std::vector<AgentStepTrace> steps;   // one per step that reached StepFinished
  std::vector<AgentRunEvent> events;   // every event emitted, RunFinished included
  bool max_rounds_reached = false;     // only when the step limit ended the run
};

// What on_messages_changed makes of the conversation.
struct MessagesUpdate {
  std::vector<nlohmann::json> messages;  // the conversation from then on
  std::vector<AgentRunEvent> events;     // emitted by the loop, in order
};

// The caller's side of a run. Every callback is called on the run's thread and
// finishes before the loop goes on. Errors are tarnbeck::Error exceptions.
//
// execute_tools is handed the run's control: the tools it starts take the
// control's token, on this thread or any helper thread, so they end when the
// run is cancelled. Both execute_tools and before_model_request also run with
// the control as the thread's current one (current_agent_control) for callers
// that look there. Once either returns after a cancellation its result is
// dropped and the run fails with "Agent run cancelled"
// (kCancelled).
//
// The conversation and the workspace are lent read-only for the length of the
// call rather than copied: a callback that wants to keep either copies it, and
// the loop never pays for a copy per step that nobody keeps. The workspace is
// immutable while the run lasts.
using ExecuteToolsFn = std::function<ToolExecutionResult(
    std::vector<ToolCall> calls, const std::vector<nlohmann::json>& messages,
    const std::shared_ptr<const tools::FileWorkspace>& workspace, const AgentControl& control)>;
using OnTextFn = std::function<void(std::string piece)>;
// Throwing ends the run with that error; returning means the event is kept.
using OnEventFn = std::function<void(AgentRunEvent event)>;
using OnMessagesChangedFn = std::function<MessagesUpdate(std::vector<nlohmann::json> messages)>;
// Throwing ends the run with that error.
using BeforeModelRequestFn = std::function<void(const std::vector<nlohmann::json>& messages)>;

// The callbacks of one run, by name. Each one left out does nothing: no text
// or event is looked at, the conversation goes on unchanged and nothing runs
// before a model request. Only execute_tools has no default, since a tool call
// the model makes must be answered by somebody; a run without it fails at its
// start.
struct RunCallbacks {
  ExecuteToolsFn execute_tools;
  OnTextFn on_text = [](std::string) {};
  OnEventFn on_event = [](AgentRunEvent) {};
  OnMessagesChangedFn on_messages_changed = [](std::vector<nlohmann::json> messages) {
    return MessagesUpdate{std::move(messages), {}};
  };
  BeforeModelRequestFn before_model_request = [](const std::vector<nlohmann::json>&) {};
};

// A run's configuration paired with its model. One per run.
struct LlmClient {
  LlmConfig config;
  std::shared_ptr<const ModelProvider> provider;

  // An OpenAiChatProvider over a copy of config. Contacts nothing.
  static LlmClient create(LlmConfig config, OpenAiChatProviderOptions options = {});

  // Drives one agent run to its end: one model request per step, the step's
  // tool calls to execute_tools, every step reported through on_event. Throws
  // the first error met, "Agent run cancelled" included.
  LlmLoopOutput stream_with_tools_loop_json_with_trace_guarded(
      std::vector<nlohmann::json> messages, const std::vector<nlohmann::json>& tools,
      std::shared_ptr<const tools::FileWorkspace> workspace, AgentControl control,
      const RunCallbacks& callbacks) const;
};

// The step limit of a run: max_steps clamped to 1..100.
std::uint64_t loop_step_limit(std::uint64_t max_steps);

}  // namespace tarnbeck::agent_core
