#include "tarnbeck/base/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace tarnbeck::base {
namespace {

// Division that rounds toward negative infinity, so times before the epoch
// land on the right second and day.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

}  // namespace

int64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(d).count();
}

int64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(d).count();
}

CivilDate civil_from_days(int64_t days) {
  // Days are counted in 400-year eras of 146097 days starting on 0000-03-01,
  // which puts the leap day at the end of each shifted year.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;                                 // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                               // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::string rfc3339_utc(int64_t secs, uint32_t nanos) {
  // A carried second must not overflow secs: at the very end of the range
  // the surplus is dropped instead.
  if (nanos >= 1'000'000'000u) {
    int64_t carried;
    if (!__builtin_add_overflow(secs, int64_t{nanos / 1'000'000'000u}, &carried)) secs = carried;
    nanos %= 1'000'000'000u;
  }

  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = floor_mod(secs, 86400);
  const CivilDate date = civil_from_days(days);

  std::string out;
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else if (date.year > 9999) {
    out = fmt::format("+{}", date.year);
  } else {
    out = fmt::format("-{:04}", -date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600,
                     sod / 60 % 60, sod % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_from_ms(int64_t ms) {
  return rfc3339_utc(floor_div(ms, 1000), static_cast<uint32_t>(floor_mod(ms, 1000)) * 1'000'000u);
}

std::string now_rfc3339() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return rfc3339_utc(secs.count(), static_cast<uint32_t>(nanos.count()));
}

}  // namespace tarnbeck::base
