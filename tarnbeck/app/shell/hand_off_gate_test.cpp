/*
 * Runs one gate, allowing 2 s for a press and 4 hand-offs a minute, through a timed series of
 * presses and requests, and checks each answer against the table.
 */
#include "tarnbeck/app/shell/hand_off_gate.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(HandOffGate, OneHandOffPerFreshActivationAndAFewAMinuteAtMost) {
  const HandOffGate::Clock::time_point t0{};
  struct Step {
    const char* what;
    int at_ms;
    bool activate;  // a press just before the hand-off is asked
    bool allowed;
  };
  const Step steps[] = {
      {"no press yet", 0, false, false},
      {"a press", 10, true, true},
      {"the same press again (a script's second link)", 20, false, false},
      {"the same press, much later", 1500, false, false},
      {"a new press", 2000, true, true},
      {"a press that waited too long", 5000, false, false},
      {"third", 8000, true, true},
      {"fourth", 9000, true, true},
      {"fifth within the minute: over the cap", 10000, true, false},
      {"the activation it did not spend is still fresh", 10500, false, false},
      // The first hand-off (at 10 ms) is a minute old: room for one more.
      {"a minute after the first", 60010, true, true},
      {"but not two", 60020, true, false},
  };
  // At 60010 ms the hand-off from 10 ms is exactly a minute old and is dropped, which frees one
  // slot; at 60020 ms the one from 2000 ms still counts, so the cap holds.
  HandOffGate gate(seconds(2), 4);
  for (const Step& step : steps) {
    const auto now = t0 + milliseconds(step.at_ms);
    // Each press comes 1 ms before its request, well within the 2 s.
    if (step.activate) gate.activated(now - milliseconds(1));
    EXPECT_EQ(gate.allow(now), step.allowed) << step.what;
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell
