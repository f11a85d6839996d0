#pragma once

// How long the window waits before it loads its page again after the web
// process under it ended. The page always comes back: a page that kills its
// process now and then (a frame that trips an engine fault) must never leave
// the window at a dead end. But a page that kills it at every load would spin,
// a process started and lost each time, so each end that follows the last
// one closely doubles the pause, up to a ceiling; a calm spell starts over.

#include <chrono>

namespace tarnbeck::app::shell {

class ReloadBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  // first: the pause after an end that follows none recently; longest: the
  // ceiling; calm: how long without an end forgets the earlier ones.
  ReloadBackoff(Clock::duration first, Clock::duration longest, Clock::duration calm)
      : first_(first), longest_(longest), calm_(calm) {}

  // Counts an end at `now` and gives the pause before the next load.
  Clock::duration after_end(Clock::time_point now);

 private:
  Clock::duration first_;
  Clock::duration longest_;
  Clock::duration calm_;
  Clock::duration pause_{};
  bool ended_before_ = false;
  Clock::time_point last_end_{};
};

}  // namespace tarnbeck::app::shell
