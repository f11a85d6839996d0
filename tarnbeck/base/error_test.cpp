#include "tarnbeck/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace tarnbeck {
namespace {

TEST(ErrorTest, DisplaysOutermostMessageAndKeepsCause) {
  Error inner("inner");
  Error outer("Failed to read 'a.txt'", inner);
  EXPECT_STREQ(outer.what(), "Failed to read 'a.txt'");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "inner");
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(ErrorTest, OsErrorText) {
  EXPECT_EQ(Error::from_os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tarnbeck
