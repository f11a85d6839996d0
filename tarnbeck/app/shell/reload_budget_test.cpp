#include "tarnbeck/app/shell/reload_budget.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

using std::chrono::seconds;

TEST(ReloadBudget, AFewReloadsAMinuteThenNoneUntilTheOldestAgesOut) {
  ReloadBudget budget(3, seconds(60));
  const ReloadBudget::Clock::time_point t0{};
  struct Step {
    int at;
    bool allowed;
  };
  const Step steps[] = {
      {0, true}, {1, true}, {2, true},
      // A fourth within the minute, and again while all three are recent.
      {3, false}, {59, false},
      // The first has aged out: one more, and no second one.
      {60, true}, {60, false},
      // Refusals are not counted: the next two age out on time.
      {61, true}, {62, true}, {63, false},
  };
  for (const auto& s : steps) EXPECT_EQ(budget.take(t0 + seconds(s.at)), s.allowed) << "at " << s.at << " s";
}

}  // namespace
}  // namespace tarnbeck::app::shell
