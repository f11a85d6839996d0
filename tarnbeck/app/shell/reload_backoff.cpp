#include "tarnbeck/app/shell/reload_backoff.hpp"

#include <algorithm>

namespace tarnbeck::app::shell {

ReloadBackoff::Clock::duration ReloadBackoff::after_end(Clock::time_point now) {
  // The calm spell is counted from the end of the last pause: a page loaded
  // after a long one has had no time to prove itself yet.
  const bool streak = ended_before_ && now - last_end_ < pause_ + calm_;
  pause_ = streak ? std::min(pause_ * 2, longest_) : first_;
  ended_before_ = true;
  last_end_ = now;
  return pause_;
}

}  // namespace tarnbeck::app::shell
