#include "tarnbeck/app/shell/memory_limits.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::app::shell {
namespace {

TEST(MemoryLimits, AShareOfTheMachineBetweenAFloorAndACeiling) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  struct Case {
    std::uint64_t physical;
    unsigned web_mib;
    unsigned network_mib;
  };
  const Case cases[] = {
      {0, 1024, 512},             // unknown: the floors
      {4 * kGiB, 1024, 512},      // small machine: the floors
      {16 * kGiB, 2048, 1024},    // an eighth and a sixteenth
      {24 * kGiB, 3072, 1536},
      {256 * kGiB, 3072, 1536},   // large machine: the ceilings
  };
  for (const Case& c : cases) {
    const MemoryLimits limits = memory_limits_for(c.physical);
    EXPECT_EQ(limits.web_mib, c.web_mib) << c.physical;
    EXPECT_EQ(limits.network_mib, c.network_mib) << c.physical;
    EXPECT_GT(limits.kill, 0.0);
    EXPECT_LT(limits.kill, 1.0);
    EXPECT_LT(limits.strict, limits.kill);
  }
}

}  // namespace
}  // namespace tarnbeck::app::shell
