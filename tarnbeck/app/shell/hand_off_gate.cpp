/*
 * Allows a hand-off only within fresh_ of the latest press, and only while fewer than per_minute_
 * fell in the past minute.
 */
#include "tarnbeck/app/shell/hand_off_gate.hpp"

namespace tarnbeck::app::shell {

bool HandOffGate::allow(Clock::time_point now) {
  if (!activation_ || now - *activation_ > fresh_) return false;
  while (!recent_.empty() && now - recent_.front() >= std::chrono::minutes(1)) recent_.pop_front();
  if (recent_.size() >= per_minute_) return false;
  // Spent only on success, so a capped refusal keeps the press.
  activation_.reset();
  recent_.push_back(now);
  return true;
}

}  // namespace tarnbeck::app::shell
