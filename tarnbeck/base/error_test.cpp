/*
 * Checks three things. The display text is the outermost message while the cause chain stays
 * reachable. OS errors carry their strerror text, errno number and matching kind. An HttpError
 * wrapped twice is still found with its own kind and message.
 */
#include "tarnbeck/base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "tarnbeck/base/http.hpp"

namespace tarnbeck {
namespace {

TEST(ErrorTest, DisplaysOutermostMessageAndKeepsCause) {
  Error inner("inner");
  // No kind given, so outer takes inner's kOther.
  Error outer("Failed to read 'a.txt'", inner);
  EXPECT_STREQ(outer.what(), "Failed to read 'a.txt'");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "inner");
  EXPECT_EQ(inner.cause(), nullptr);
}

TEST(ErrorTest, OsErrorTextAndKind) {
  EXPECT_EQ(Error::from_os(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(Error::from_os(ENOENT).kind(), ErrorKind::kNotFound);
  EXPECT_EQ(Error::from_os(ETIMEDOUT).kind(), ErrorKind::kTimedOut);
  // EACCES has no case of its own in error_kind_from_errno and falls to kIo.
  EXPECT_EQ(Error::from_os(EACCES).kind(), ErrorKind::kIo);

  const Error in_context = Error::from_os("Create directory '/a'", ENOENT);
  EXPECT_STREQ(in_context.what(), "Create directory '/a': No such file or directory (os error 2)");
  EXPECT_EQ(in_context.kind(), ErrorKind::kNotFound);
}

TEST(ErrorTest, WrappingKeepsTheCauseWholeAndItsKind) {
  const base::HttpError timeout(base::HttpErrorKind::kTimeout, "operation timed out: slow");
  const Error once("Model request failed", timeout);
  // twice takes its kind from once, which took it from timeout.
  const Error twice("Run failed", once);
  EXPECT_EQ(twice.kind(), ErrorKind::kTimedOut);
  EXPECT_STREQ(twice.what(), "Run failed");

  // The search tries twice, then once, then the copy of timeout two causes down.
  const auto* http = twice.find_in_chain<base::HttpError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->http_kind(), base::HttpErrorKind::kTimeout);
  EXPECT_EQ(http->message(), "operation timed out: slow");

  // An explicit kind on the wrapper wins; the cause below keeps its own.
  const Error relabelled("Bad answer", ErrorKind::kRemote, timeout);
  EXPECT_EQ(relabelled.kind(), ErrorKind::kRemote);
  EXPECT_EQ(relabelled.cause()->kind(), ErrorKind::kTimedOut);
  // A lone Error has no cause, so the walk ends after one failed cast.
  EXPECT_EQ(Error("plain").find_in_chain<base::HttpError>(), nullptr);
}

}  // namespace
}  // namespace tarnbeck
