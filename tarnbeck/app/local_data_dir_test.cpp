/*
 * Table-driven check of local_data_dir that passes UserDirs values directly, so the process
 * environment is never read; each case expects either the joined path or the "unknown path"
 * failure of kind kNotFound.
 */
#include "tarnbeck/app/local_data_dir.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_support.hpp"

namespace tarnbeck::app {
namespace {

TEST(LocalDataDir, ComesFromTheXdgDataHomeElseTheHomeFolder) {
  struct Case {
    UserDirs dirs;
    std::optional<std::string> expected;  // nullopt: "unknown path"
  };
  // For example {"rel/data", "home"} has two relative values, neither usable, so the call throws;
  // "rel/data" alone falls through to HOME.
  const std::vector<Case> cases = {
      {{"/x/data", "/home/u"}, "/x/data/com.tarnbeck.client"},
      {{std::nullopt, "/home/u"}, "/home/u/.local/share/com.tarnbeck.client"},
      {{"", "/home/u"}, "/home/u/.local/share/com.tarnbeck.client"},
      // A relative value would land wherever the process was started.
      {{"rel/data", "/home/u"}, "/home/u/.local/share/com.tarnbeck.client"},
      {{"rel/data", "home"}, std::nullopt},
      {{std::nullopt, ""}, std::nullopt},
      {{std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(local_data_dir(c.dirs).string(), *c.expected);
    } else {
      EXPECT_EQ(tarnbeck::testing::failure_of([&] { local_data_dir(c.dirs); }),
                (tarnbeck::testing::Failure{"unknown path", ErrorKind::kNotFound}));
    }
  }
}

}  // namespace
}  // namespace tarnbeck::app
