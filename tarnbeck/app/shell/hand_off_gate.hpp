#pragma once

// Which addresses the window may hand to the system's handler. Every hand-off
// starts another program, and a page inside a frame can ask for as many as it
// likes: one click on it may click hundreds of links, or send the top window
// away every few milliseconds from then on. So each hand-off spends one
// activation by the user (a press of a mouse button or a key in the window),
// an activation is good for a short while only, and a few a minute is the
// most there can be, however many activations come.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace tarnbeck::app::shell {

class HandOffGate {
 public:
  using Clock = std::chrono::steady_clock;

  // fresh: how long an activation may wait for its hand-off; per_minute: the
  // most hand-offs within any minute.
  HandOffGate(Clock::duration fresh, std::size_t per_minute) : fresh_(fresh), per_minute_(per_minute) {}

  // The user pressed a button or a key at `now`.
  void activated(Clock::time_point now) { activation_ = now; }

  // Whether a hand-off may go ahead at `now`; if so it is counted and spends
  // the activation.
  bool allow(Clock::time_point now);

 private:
  Clock::duration fresh_;
  std::size_t per_minute_;
  std::optional<Clock::time_point> activation_;
  std::deque<Clock::time_point> recent_;
};

}  // namespace tarnbeck::app::shell
