#include "tarnbeck/base/cancellation.hpp"

#include <condition_variable>
#include <mutex>

namespace tarnbeck::base {

struct CancellationToken::State {
  std::stop_source source;
  std::mutex mutex;
  std::condition_variable_any cv;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  if (!state_->source.request_stop()) return;
  // Waiters read the stop state under the mutex; passing through it here
  // closes the window between their check and their sleep. The callbacks ran
  // in request_stop, outside the lock, so they may touch the token freely.
  { std::lock_guard lock(state_->mutex); }
  state_->cv.notify_all();
}

bool CancellationToken::is_cancelled() const { return state_->source.stop_requested(); }

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->source.stop_requested(); });
}

bool CancellationToken::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, d, [&] { return state_->source.stop_requested(); });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  Registration r;
  r.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      state_->source.get_token(), std::move(fn));
  return r;
}

}  // namespace tarnbeck::base

namespace tarnbeck::base {
std::stop_token CancellationToken::stop_token() const { return state_->source.get_token(); }
}  // namespace tarnbeck::base
