#pragma once

#include <cstdint>
#include <string>

namespace tarnbeck::base {

// Milliseconds since the Unix epoch (UTC), truncated toward the past.
int64_t now_ms();
// Whole seconds since the Unix epoch (UTC), truncated toward the past.
int64_t now_secs();

// RFC 3339 in UTC with the offset "+00:00": the fraction is left out when it
// is zero and otherwise written with 3, 6 or 9 digits, the fewest that hold it
// exactly. nanos of a second or more carry into secs. Years outside 0..9999
// are written in the expanded form with a sign ("+10000-01-01T...").
std::string rfc3339_utc(int64_t secs, uint32_t nanos);
// The same for milliseconds since the epoch; negative values count back from
// the epoch, so -1 is "1969-12-31T23:59:59.999+00:00".
std::string rfc3339_from_ms(int64_t ms);
std::string now_rfc3339();

// Proleptic Gregorian calendar date of a day count since 1970-01-01.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
CivilDate civil_from_days(int64_t days);

}  // namespace tarnbeck::base
