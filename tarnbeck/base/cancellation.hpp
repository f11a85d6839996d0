#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace tarnbeck::base {

// A cancellation token. Copies share one state: cancelling any copy cancels
// them all. Every blocking wait in the system honours one (HTTP transfers,
// child processes, sleeps), so a cancelled run stops at once rather than at the
// next poll.
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Blocks until cancelled.
  void wait() const;
  // Blocks until cancelled or the duration has passed; true when cancelled.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // A sleep that returns early on cancellation; true when it was cancelled.
  bool sleep(std::chrono::steady_clock::duration d) const { return wait_for(d); }

  std::stop_token stop_token() const;

  // Runs fn once on cancellation (at once, on this thread, when already
  // cancelled) for as long as the returned registration lives. fn runs on the
  // cancelling thread and must not block.
  class Registration;
  Registration on_cancel(std::function<void()> fn) const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CancellationToken::Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept = default;
  Registration& operator=(Registration&&) noexcept = default;
  ~Registration() = default;

 private:
  friend class CancellationToken;
  std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace tarnbeck::base
