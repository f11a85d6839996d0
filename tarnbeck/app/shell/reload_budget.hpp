#pragma once

// How often the window loads its page again after the web process under it
// ended. A page that kills its process as it starts (an engine fault it
// triggers) would otherwise be reloaded for ever, the window flickering and a
// process started and lost each time; past the budget the window says so
// instead.

#include <chrono>
#include <cstddef>
#include <deque>

namespace tarnbeck::app::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ReloadBudget(std::size_t reloads, Clock::duration window) : reloads_(reloads), window_(window) {}

  // Whether one more reload at `now` stays within `reloads` per `window`;
  // counts it when it does.
  bool take(Clock::time_point now);

 private:
  std::size_t reloads_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace tarnbeck::app::shell
