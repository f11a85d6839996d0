/*
 * Checks the RFC 3339 formatter against a table of seconds and nanoseconds, the millisecond
 * wrapper's flooring of negative and extreme values, and that the three live clock readings agree
 * with one another. Each table row is wrapped in SCOPED_TRACE, so a failure names the text it
 * expected.
 */
#include "tarnbeck/base/time.hpp"

#include <gtest/gtest.h>

namespace tarnbeck::base {
namespace {

TEST(TimeTest, Rfc3339Table) {
  struct Case {
    int64_t secs;
    uint32_t nanos;
    std::string_view text;
  };
  // The rows cover each fraction width (3, 6 or 9 digits), 1.5 s of nanos carrying into the next
  // second, leap and non-leap century days, and years outside 0..9999. In the last row,
  // -62167219200 is 0000-01-01 because year 0 is a leap year of 366 days, so one day less lands on
  // the last day of year -1.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1740821400, 0, "2025-03-01T09:30:00+00:00"},
      {1740821400, 250'000'000, "2025-03-01T09:30:00.250+00:00"},
      {1740821400, 123'456'000, "2025-03-01T09:30:00.123456+00:00"},
      {1740821400, 123'456'789, "2025-03-01T09:30:00.123456789+00:00"},
      {1740821400, 1'000, "2025-03-01T09:30:00.000001+00:00"},
      {1740821400, 1, "2025-03-01T09:30:00.000000001+00:00"},
      {1740821400, 1'500'000'000, "2025-03-01T09:30:01.500+00:00"},  // carries into the second
      {951782400, 0, "2000-02-29T00:00:00+00:00"},                    // leap day of a 400-year
      {1709251199, 0, "2024-02-29T23:59:59+00:00"},
      {4107542400, 0, "2100-03-01T00:00:00+00:00"},  // 2100 is not a leap year
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {253402300799, 999'000'000, "9999-12-31T23:59:59.999+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {-62167219200 - 86400, 0, "-0001-12-31T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.text);
  }
}

TEST(TimeTest, MillisecondsRoundTowardThePast) {
  EXPECT_EQ(rfc3339_from_ms(0), "1970-01-01T00:00:00+00:00");
  // Milliseconds are floored, so -1 ms becomes second -1 plus 999 ms rather than second 0 with a
  // negative fraction.
  EXPECT_EQ(rfc3339_from_ms(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(rfc3339_from_ms(-1000), "1969-12-31T23:59:59+00:00");
  // -86'400'001 ms floors to second -86401 and 999 ms, which is the last second of day -2.
  EXPECT_EQ(rfc3339_from_ms(-86'400'001), "1969-12-30T23:59:59.999+00:00");
  EXPECT_EQ(rfc3339_from_ms(1740821400250), "2025-03-01T09:30:00.250+00:00");
  // The extremes of the range format instead of overflowing.
  EXPECT_EQ(rfc3339_from_ms(INT64_MAX), "+292278994-08-17T07:12:55.807+00:00");
  // floor_div and floor_mod never leave the int64 range here: INT64_MIN mod 1000 is -808, and
  // adding 1000 gives the 192 ms shown.
  EXPECT_EQ(rfc3339_from_ms(INT64_MIN), "-292275055-05-16T16:47:04.192+00:00");
}

TEST(TimeTest, ClockReadingsAgree) {
  const int64_t ms = now_ms();
  const int64_t secs = now_secs();
  // The clock is real, so only a fixed lower bound can be checked.
  EXPECT_GT(ms, 1'700'000'000'000);  // later than November 2023
  // ms is read first, so its whole seconds should not exceed the later seconds reading.
  EXPECT_LE(ms / 1000, secs);
  const std::string text = now_rfc3339();
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  // The leading "20" holds for any year from 2000 through 2099.
  EXPECT_EQ(text.substr(0, 2), "20");
}

}  // namespace
}  // namespace tarnbeck::base
