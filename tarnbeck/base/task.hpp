#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::base {

namespace detail {
[[noreturn]] void throw_spawn_failed(const std::system_error& e);
[[noreturn]] void throw_task_empty();

// What a task shares with its handle and its group, whatever its result type.
struct TaskCore {
  CancellationToken token;
  // Set before the thread starts, never changed after.
  bool grouped = false;

  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  // The handle and the group may both reap; the first to come joins.
  std::mutex thread_mutex;
  std::thread thread;

  void finish(std::exception_ptr e);
  bool is_finished();
  void wait();
  bool wait_for(std::chrono::steady_clock::duration d);
  // Waits for the task and joins its thread, so that nothing of it runs on.
  void reap();
  // Lets the thread run unjoined unless a group still owns it.
  void release();
};

template <class T>
struct TaskState : TaskCore {
  std::optional<T> value;
};

template <>
struct TaskState<void> : TaskCore {};

// A task body may take its token or nothing.
template <class Fn>
decltype(auto) invoke_task(Fn& fn, const CancellationToken& token) {
  if constexpr (std::is_invocable_v<Fn&, const CancellationToken&>) {
    return fn(token);
  } else {
    return fn();
  }
}

template <class F>
using TaskResult = std::decay_t<decltype(invoke_task(std::declval<std::decay_t<F>&>(),
                                                     std::declval<const CancellationToken&>()))>;

template <class T, class Fn>
void run_task(TaskState<T>& state, std::optional<Fn>& fn) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      invoke_task(*fn, state.token);
    } else {
      T result = invoke_task(*fn, state.token);
      std::lock_guard lock(state.mutex);
      state.value.emplace(std::move(result));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Everything the task captured goes before anyone learns it finished: a
  // joiner must find a captured sender closed and a captured file flushed,
  // not race the destructors that do it.
  fn.reset();
  state.finish(error);
}

template <class F>
std::shared_ptr<TaskState<TaskResult<F>>> start_task(F&& fn, bool grouped, bool cancelled) {
  using T = TaskResult<F>;
  using Fn = std::decay_t<F>;
  auto state = std::make_shared<TaskState<T>>();
  state->grouped = grouped;
  // Before the thread starts, so that the task never sees its token uncancelled.
  if (cancelled) state->token.cancel();
  auto body = [state, fn = std::optional<Fn>(std::in_place, std::forward<F>(fn))]() mutable {
    run_task<T>(*state, fn);
  };
  try {
    state->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    throw_spawn_failed(e);
  }
  return state;
}
}  // namespace detail

class TaskGroup;

// The handle of a task. It owns the task, as std::jthread owns its thread: a
// handle dropped without join() or detach() cancels the task's token and
// waits for it, so no task outlives the state it was given by accident.
// detach() is the explicit way to let a task run on unowned.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&& other) noexcept : state_(std::move(other.state_)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      stop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { stop(); }

  // False for a default-constructed, moved-from, joined or detached handle.
  bool valid() const { return state_ != nullptr; }

  bool is_finished() const { return core().is_finished(); }

  // Once these (or is_finished) report the task finished, its closure and
  // everything it captured are destroyed.
  void wait() const { core().wait(); }
  // True when the task finished within d.
  bool wait_for(std::chrono::steady_clock::duration d) const { return core().wait_for(d); }

  // Asks the task to stop through its token; does not wait.
  void cancel() const { core().token.cancel(); }
  CancellationToken token() const { return core().token; }

  // Waits for the task and its thread, then gives its result or rethrows its
  // exception. The handle is empty afterwards.
  T join() {
    core().reap();
    auto state = std::move(state_);
    if (state->error) std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state->value);
  }

  // Gives up this handle without waiting. A task spawned alone then runs to
  // its end unowned; one spawned into a group stays the group's to cancel
  // and join.
  void detach() {
    auto state = std::move(state_);
    if (!state) detail::throw_task_empty();
    state->release();
  }

 private:
  template <class F>
  friend auto spawn(F&& fn) -> Task<detail::TaskResult<F>>;
  friend class TaskGroup;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  detail::TaskState<T>& core() const {
    if (!state_) detail::throw_task_empty();
    return *state_;
  }

  void stop() noexcept {
    if (!state_) return;
    state_->token.cancel();
    state_->reap();
    state_.reset();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs fn on a new thread of its own, owned by the returned handle. Every task
// gets its own thread so that tasks stuck on the network cannot starve the
// others, as they would in a fixed pool. fn may take the task's token
// (const CancellationToken&), which the handle's cancel() and drop cancel.
// Fails with an Error when no thread can be started.
template <class F>
auto spawn(F&& fn) -> Task<detail::TaskResult<F>> {
  return Task<detail::TaskResult<F>>(detail::start_task(std::forward<F>(fn), false, false));
}

// The owner of the tasks spawned into it: its destructor cancels every one of
// them and joins them all, so that whatever holds the group (the application,
// a window, a run) cannot be torn down under a task still using it. A task
// stays the group's when its handle is detached; a handle dropped without
// join() or detach() still cancels and waits for its task, as anywhere.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // As base::spawn, with the group as a further owner. After cancel() a task
  // still starts, with its token already cancelled.
  template <class F>
  auto spawn(F&& fn) -> Task<detail::TaskResult<F>> {
    auto state = detail::start_task(std::forward<F>(fn), true, is_cancelled());
    adopt(state);
    return Task<detail::TaskResult<F>>(std::move(state));
  }

  // Cancels the token of every task in the group, and of every task spawned
  // into it later. Does not wait.
  void cancel();

  // Waits for every task in the group, including those spawned while it
  // waits, and joins their threads.
  void join();

 private:
  bool is_cancelled();
  // Lists a started task; cancels it when cancel() came after the start.
  void adopt(std::shared_ptr<detail::TaskCore> task);
  // Drops the finished tasks, joining their threads.
  void prune();

  std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;
};

}  // namespace tarnbeck::base
