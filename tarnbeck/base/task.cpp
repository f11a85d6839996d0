#include "tarnbeck/base/task.hpp"

#include <fmt/format.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {

namespace detail {

void throw_spawn_failed(const std::system_error& e) {
  const int code = e.code().value();
  throw Error(fmt::format("Failed to start task thread: {}", os_error_text(code)), error_kind_from_errno(code));
}

void throw_task_empty() {
  throw Error("Task handle is empty (already joined or detached)", ErrorKind::kInvalidInput);
}

void TaskCore::finish(std::exception_ptr e) {
  std::lock_guard lock(mutex);
  error = std::move(e);
  done = true;
  cv.notify_all();
}

bool TaskCore::is_finished() {
  std::lock_guard lock(mutex);
  return done;
}

void TaskCore::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

bool TaskCore::wait_for(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mutex);
  return cv.wait_for(lock, d, [&] { return done; });
}

void TaskCore::reap() {
  wait();
  // The thread has published its end and only unwinds now, so this join is
  // short; it makes the thread's own teardown (its thread-locals) part of it.
  std::lock_guard lock(thread_mutex);
  if (thread.joinable()) thread.join();
}

void TaskCore::release() {
  if (grouped) return;
  std::lock_guard lock(thread_mutex);
  if (thread.joinable()) thread.detach();
}

}  // namespace detail

TaskGroup::~TaskGroup() {
  cancel();
  join();
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<detail::TaskCore>> tasks;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    tasks = tasks_;
  }
  // Outside the lock: cancel callbacks run here and may spawn into the group.
  for (auto& task : tasks) task->token.cancel();
}

void TaskGroup::join() {
  for (;;) {
    std::vector<std::shared_ptr<detail::TaskCore>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      tasks = tasks_;
    }
    // The tasks stay listed while waited for, so that a cancel() meanwhile
    // still reaches them.
    for (auto& task : tasks) task->reap();
    prune();
  }
}

void TaskGroup::prune() {
  std::vector<std::shared_ptr<detail::TaskCore>> finished;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [&](const std::shared_ptr<detail::TaskCore>& t) {
      if (!t->is_finished()) return false;
      finished.push_back(t);
      return true;
    });
  }
  for (auto& t : finished) t->reap();
}

bool TaskGroup::is_cancelled() {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void TaskGroup::adopt(std::shared_ptr<detail::TaskCore> task) {
  // A group lives as long as whatever holds it; finished tasks leave it here
  // so that it does not grow with every task ever spawned into it.
  prune();
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
    cancelled = cancelled_;
  }
  if (cancelled) task->token.cancel();
}

}  // namespace tarnbeck::base
