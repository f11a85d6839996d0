/*
 * Keeps a sliding window of granted reload times; entries older than window_ drop out before each
 * check, and refusals are never recorded.
 */
#include "tarnbeck/app/shell/reload_budget.hpp"

namespace tarnbeck::app::shell {

bool ReloadBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
  if (taken_.size() >= reloads_) return false;
  taken_.push_back(now);
  return true;
}

}  // namespace tarnbeck::app::shell
