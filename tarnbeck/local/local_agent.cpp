#include "tarnbeck/local/local_agent.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/agent_core/control.hpp"
#include "tarnbeck/agent_core/run_loop.hpp"
#include "tarnbeck/agent_core/tools/file_workspace.hpp"
#include "tarnbeck/base/cancellation.hpp"
#include "tarnbeck/base/error.hpp"
#include "tarnbeck/base/ids.hpp"
#include "tarnbeck/base/task.hpp"
#include "tarnbeck/base/time.hpp"
#include "tarnbeck/local/local_tool_schemas.hpp"
#include "tarnbeck/local/local_tools.hpp"

namespace tarnbeck::local {

using agent_core::AgentControl;
using agent_core::AgentRunEvent;
using agent_core::LlmConfig;
using nlohmann::json;

// What a run needs. Runs hold these, never the Shared that owns them, so the
// last handle going away is what ends the runs and not the other way round.
struct LocalRunParts {
  LocalStore store;
  base::BroadcastSender<LocalRunUpdate> updates;
  LocalAgentOptions options;
};

struct LocalAgent::Shared {
  // Not const: a run appends its events through the store, a handle that
  // synchronises itself.
  std::shared_ptr<LocalRunParts> parts;
  // Declared last so that it goes first: its destructor cancels and joins the
  // runs while everything they might still reach is alive.
  base::TaskGroup runs;
};

namespace {

// A send fails only for want of receivers, and then nobody is waiting for the
// update: the run goes on whether or not anyone listens.
void send(const base::BroadcastSender<LocalRunUpdate>& updates, LocalRunUpdate update) {
  try {
    updates.send(std::move(update));
  } catch (const std::exception&) {
  }
}

std::string run(LocalRunParts& parts, const std::string& run_id, const std::string& workspace_id,
                const std::string& text, const LlmConfig& config, const base::CancellationToken& cancel);

}  // namespace

std::string local_system_prompt(std::string_view workspace_id) {
  return "You are Tarnbeck, working in the user's local workspace at /workspace/" + std::string(workspace_id) +
         ". Inspect existing files before changing them. Use tools for file and command work. Keep the final "
         "response concise and describe concrete results.";
}

LocalAgent LocalAgent::create(LocalStore store, LocalAgentOptions options) {
  auto [sender, receiver] = base::broadcast_channel<LocalRunUpdate>(kLocalRunUpdateCapacity);
  // The channel is made with a receiver; dropping it leaves one with none.
  { auto unused = std::move(receiver); }
  auto shared = std::make_shared<Shared>();
  shared->parts =
      std::make_shared<LocalRunParts>(LocalRunParts{std::move(store), std::move(sender), std::move(options)});
  return LocalAgent(std::move(shared));
}

base::BroadcastReceiver<LocalRunUpdate> LocalAgent::subscribe() const { return shared_->parts->updates.subscribe(); }

void LocalAgent::wait_for_runs() const { shared_->runs.join(); }

std::string LocalAgent::spawn(std::string workspace_id, std::string text, LlmConfig config) const {
  std::string run_id = base::new_uuid_v4();
  auto task = shared_->runs.spawn([parts = shared_->parts, run_id, workspace_id = std::move(workspace_id),
                                   text = std::move(text),
                                   config = std::move(config)](const base::CancellationToken& cancel) {
    std::string message;
    try {
      run(*parts, run_id, workspace_id, text, config, cancel);
      return;
    } catch (const std::exception& e) {
      // The outermost message only: the page shows it as it is.
      message = e.what();
    }
    send(parts->updates, LocalRunFailed{run_id, std::move(message)});
  });
  // The group owns the run from here: the last handle's end cancels and joins it.
  task.detach();
  return run_id;
}

namespace {

protocol::ChatMessage text_message(std::string id, std::string role, std::string content, std::int64_t timestamp) {
  protocol::ChatMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.message_type = "text";
  m.content = std::move(content);
  m.timestamp = timestamp;
  return m;
}

std::string run(LocalRunParts& parts, const std::string& run_id, const std::string& workspace_id,
                const std::string& text, const LlmConfig& config, const base::CancellationToken& cancel) {
  LocalStore& store = parts.store;
  std::optional<LocalWorkspace> workspace = store.workspace(workspace_id);
  if (!workspace) throw Error("Local workspace not found", ErrorKind::kNotFound);

  const protocol::ChatMessage user = text_message(base::new_uuid_v4(), "user", text, base::now_ms());
  store.save_message(workspace_id, user);

  // The stored history without this run's own message, which goes last: the
  // model must see the new text exactly once.
  std::vector<json> conversation;
  conversation.push_back(json{{"role", "system"}, {"content", local_system_prompt(workspace_id)}});
  for (const protocol::ChatMessage& m : store.messages(workspace_id)) {
    if (m.id == user.id) continue;
    conversation.push_back(json{{"role", m.role}, {"content", m.content}});
  }
  conversation.push_back(json{{"role", "user"}, {"content", text}});

  auto file_workspace = std::make_shared<agent_core::tools::FileWorkspace>(
      agent_core::tools::FileWorkspace::create(workspace->path));
  file_workspace->guest_workspace = "/workspace/" + workspace_id;
  file_workspace->ensure_root();

  const std::vector<json> tools = local_tool_schemas();
  const agent_core::LlmClient client = agent_core::LlmClient::create(config, parts.options.provider);
  const agent_core::RunKey key{workspace_id, run_id, user.id};
  const AgentControl control = AgentControl::for_run(run_id);
  // Only the owner of the run's task reaches the control this way, to end the
  // run when the application shuts down; nothing else can cancel it.
  auto cancel_run = cancel.on_cancel([control] { control.cancel(); });

  agent_core::RunCallbacks callbacks;
  callbacks.execute_tools = [](std::vector<agent_core::ToolCall> calls, const std::vector<json>&,
                               const std::shared_ptr<const agent_core::tools::FileWorkspace>& ws,
                               const AgentControl& run_control) {
    return execute_local_tools(*ws, calls, run_control.cancellation_token());
  };
  callbacks.on_text = [&](std::string piece) { send(parts.updates, LocalRunText{run_id, std::move(piece)}); };
  callbacks.on_event = [&](AgentRunEvent event) {
    // Stored first: an event the store refused is never shown, and the loop
    // ends the run with the store's error.
    send(parts.updates, LocalRunEvent{store.append(key, event)});
  };
  const agent_core::LlmLoopOutput output = client.stream_with_tools_loop_json_with_trace_guarded(
      std::move(conversation), tools, file_workspace, control, callbacks);

  // Never before the user's message, even when the clock has stepped back:
  // the history is read back in time order.
  store.save_message(workspace_id, text_message(run_id, "assistant", output.content,
                                                std::max(base::now_ms(), user.timestamp)));
  send(parts.updates, LocalRunFinished{run_id, output.content});
  return output.content;
}

}  // namespace

}  // namespace tarnbeck::local
