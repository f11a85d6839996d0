#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::agent_core {

// One piece of user input waiting to be taken into a run's conversation.
struct QueuedAgentInput {
  std::string id;           // may be empty
  nlohmann::json message;   // the chat message to append
};

// Only ever touched under its mutex.
struct PendingInputState {
  std::vector<QueuedAgentInput> queue;  // oldest first
  bool accepting = true;                // goes false once, never back
};

// The control handle of one agent run: run id, cancellation token and input
// queue. Copies share the token and the queue.
class AgentControl {
 public:
  static AgentControl for_run(std::string run_id);

  const std::string& run_id() const { return *run_id_; }
  bool is_cancelled() const { return cancel_token_.is_cancelled(); }
  // A copy of the run's token, sharing its state.
  base::CancellationToken cancellation_token() const { return cancel_token_; }

  std::vector<QueuedAgentInput> drain_inputs() const;
  std::vector<QueuedAgentInput> close_and_drain_inputs() const;
  std::vector<QueuedAgentInput> finish_or_drain_inputs() const;

  // Nothing in the product queues input or cancels a run yet; these exist for
  // the callers that will (and for tests). Queuing on a closed queue is
  // refused with false so that the input is not silently lost.
  bool queue_input(QueuedAgentInput input) const;
  void cancel() const { cancel_token_.cancel(); }
  bool accepting_inputs() const;

 private:
  struct Inputs {
    std::mutex mutex;
    PendingInputState state;
  };
  AgentControl() = default;

  std::shared_ptr<const std::string> run_id_;
  base::CancellationToken cancel_token_;
  std::shared_ptr<Inputs> inputs_;
};

// The calling thread's current control, when one is installed. A thread-local
// reaches no other thread, so nothing that may run on a helper thread (the
// sandbox, the tools, the tool dispatcher) looks here: they take the token
// they are handed.
std::optional<AgentControl> current_agent_control();

// The current control's token, or none.
std::optional<base::CancellationToken> current_cancellation_token();

// Blocks until the current control's run is cancelled; never returns on a
// thread with no current control.
void wait_for_current_cancellation();

// Installs a control as the thread's current one for the life of the guard
// and restores the previous one after.
class CurrentAgentControlGuard {
 public:
  explicit CurrentAgentControlGuard(AgentControl control);
  ~CurrentAgentControlGuard();
  CurrentAgentControlGuard(const CurrentAgentControlGuard&) = delete;
  CurrentAgentControlGuard& operator=(const CurrentAgentControlGuard&) = delete;

 private:
  std::optional<AgentControl> previous_;
};

}  // namespace tarnbeck::agent_core
