#include "tarnbeck/agent_core/control.hpp"

namespace tarnbeck::agent_core {

namespace {
thread_local std::optional<AgentControl> current_control;
}

AgentControl AgentControl::for_run(std::string run_id) {
  AgentControl c;
  c.run_id_ = std::make_shared<const std::string>(std::move(run_id));
  c.inputs_ = std::make_shared<Inputs>();
  return c;
}

std::vector<QueuedAgentInput> AgentControl::drain_inputs() const {
  std::lock_guard lock(inputs_->mutex);
  return std::exchange(inputs_->state.queue, {});
}

std::vector<QueuedAgentInput> AgentControl::close_and_drain_inputs() const {
  std::lock_guard lock(inputs_->mutex);
  inputs_->state.accepting = false;
  return std::exchange(inputs_->state.queue, {});
}

std::vector<QueuedAgentInput> AgentControl::finish_or_drain_inputs() const {
  std::lock_guard lock(inputs_->mutex);
  if (inputs_->state.queue.empty()) {
    inputs_->state.accepting = false;
    return {};
  }
  return std::exchange(inputs_->state.queue, {});
}

bool AgentControl::queue_input(QueuedAgentInput input) const {
  std::lock_guard lock(inputs_->mutex);
  if (!inputs_->state.accepting) return false;
  inputs_->state.queue.push_back(std::move(input));
  return true;
}

bool AgentControl::accepting_inputs() const {
  std::lock_guard lock(inputs_->mutex);
  return inputs_->state.accepting;
}

std::optional<AgentControl> current_agent_control() { return current_control; }

std::optional<base::CancellationToken> current_cancellation_token() {
  if (!current_control) return std::nullopt;
  return current_control->cancellation_token();
}

void wait_for_current_cancellation() {
  auto token = current_cancellation_token();
  // No current control: a wait that never completes, as a never-cancelled
  // token's wait would.
  (token ? *token : base::CancellationToken()).wait();
}

CurrentAgentControlGuard::CurrentAgentControlGuard(AgentControl control)
    : previous_(std::exchange(current_control, std::move(control))) {}

CurrentAgentControlGuard::~CurrentAgentControlGuard() { current_control = std::move(previous_); }

}  // namespace tarnbeck::agent_core
