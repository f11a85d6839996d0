#pragma once

// The local runner: takes a sentence for a local workspace, runs the agent on
// the workspace's folder and broadcasts every step of the run as it happens.
//
//   LocalAgent agent = LocalAgent::create(store);
//   auto updates = agent.subscribe();
//   std::string run_id = agent.spawn(workspace_id, "Write a plan", config);
//   // updates: "event" per stored run event, "text" per piece of the final
//   // answer, then exactly one "finished" or one "failed".
//
// A run stores the user's message, every run event (before it is broadcast)
// and the final answer as the assistant message, whose id is the run id.

#include <cstddef>
#include <memory>
#include <string>

#include "tarnbeck/agent_core/provider.hpp"
#include "tarnbeck/base/broadcast.hpp"
#include "tarnbeck/local/local_run_update.hpp"
#include "tarnbeck/local/local_store.hpp"

namespace tarnbeck::local {

// Updates a subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kLocalRunUpdateCapacity = 256;

struct LocalAgentOptions {
  // How every run reaches its model (timeouts, the wait between attempts).
  agent_core::OpenAiChatProviderOptions provider;
};

// A shared handle: copies share the store, the channel and the runs. The runs
// belong to the handles: when the last copy goes, every run still going is
// cancelled and waited for, so none outlives the application that started it.
class LocalAgent {
 public:
  // A channel with no receiver yet: updates sent before the first subscribe
  // are lost, as they are whenever nobody listens.
  static LocalAgent create(LocalStore store, LocalAgentOptions options = {});

  // Sees every update sent from now on, in the order sent.
  base::BroadcastReceiver<LocalRunUpdate> subscribe() const;

  // Starts a run on a task of its own and gives its new run id at once,
  // before the run has done anything. A run that fails sends one "failed"
  // update with the error's display text.
  std::string spawn(std::string workspace_id, std::string text, agent_core::LlmConfig config) const;

  // Waits until every run spawned so far (and any spawned meanwhile) has
  // ended, without cancelling them: for a shutdown that lets runs finish, and
  // for callers with nobody listening to the updates.
  void wait_for_runs() const;

 private:
  struct Shared;
  explicit LocalAgent(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// The system message of a local run in the given workspace.
std::string local_system_prompt(std::string_view workspace_id);

}  // namespace tarnbeck::local
