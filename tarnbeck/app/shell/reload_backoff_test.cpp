#include "tarnbeck/app/shell/reload_backoff.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

using std::chrono::seconds;

TEST(ReloadBackoff, EndsInARowDoubleThePauseUpToTheCeilingAndACalmSpellStartsOver) {
  ReloadBackoff backoff(seconds(1), seconds(30), seconds(60));
  const ReloadBackoff::Clock::time_point t0{};
  struct Step {
    int at;
    int pause;
  };
  const Step steps[] = {
      // Each end soon after the page came back: 1, 2, 4 … never above 30,
      // and never a refusal to load again.
      {0, 1}, {2, 2}, {5, 4}, {10, 8}, {19, 16}, {36, 30}, {67, 30}, {98, 30},
      // The last pause (30 s) and then nearly a minute up: still a row.
      {98 + 30 + 59, 30},
      // A full minute up after the pause: the next end starts over.
      {98 + 30 + 59 + 30 + 60, 1}, {98 + 30 + 59 + 30 + 60 + 1, 2},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(backoff.after_end(t0 + seconds(s.at)), seconds(s.pause)) << "at " << s.at << " s";
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell
