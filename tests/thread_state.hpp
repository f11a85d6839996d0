#pragma once

// Telling that another thread of this process has reached a blocking wait.
// A test that must act while a call is blocked (cancel it, or show that it has
// not returned) asks the kernel instead of sleeping and hoping the thread got
// there in time.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace tarnbeck::testing {

// The calling thread's kernel id, to hand to whoever watches it.
inline pid_t current_thread_id() { return ::gettid(); }

// The state letter the kernel shows for thread tid of this process ('R'
// running, 'S' asleep, ...), or '\0' once the thread has gone.
inline char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The name in parentheses may hold spaces and parentheses of its own; the
  // state is the first field after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '\0';
  return stat[close + 2];
}

// Returns once thread tid sleeps in the kernel, which for a thread that has
// announced it is about to block means it is inside that wait. Also returns
// when the thread has gone, or when `returned` (checked on every look) says
// the watched call came back, so a call that wrongly does not block cannot
// hang the test.
inline void wait_until_asleep(pid_t tid, const std::function<bool()>& returned = {}) {
  while (true) {
    if (returned && returned()) return;
    char state = thread_state(tid);
    if (state == 'S' || state == '\0') return;
    std::this_thread::yield();
  }
}

}  // namespace tarnbeck::testing
