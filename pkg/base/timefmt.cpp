/*
 * Turns time points into RFC 3339 text and into strftime text. The one-argument FormatRFC3339Nano
 * finds the zone offset in force at that instant through localOffset and passes it to the
 * two-argument form, which does the calendar arithmetic itself in integers. FormatLocal takes its
 * fields straight from the C library. Both local routes go through localTm, which fills a tm of
 * its own, so no static buffer is shared between threads.
 */
#include "pkg/base/timefmt.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace text {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is shifted to start in March, so a leap day is its last day: 2000-02-29 becomes year
  // 1999, day 365, and the result is 11016.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The C library's local calendar time of secs; nothing when it cannot place it.
std::optional<std::tm> localTm(std::time_t secs) {
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &secs) != 0) return std::nullopt;
#else
  if (!localtime_r(&secs, &local)) return std::nullopt;
#endif
  return local;
}

// Reads the local clock fields as if they were UTC and subtracts secs: 16:30:05 shown for
// 08:30:05Z gives 28800. A time that cannot be placed gets offset 0.
std::chrono::seconds localOffset(std::time_t secs) {
  const auto tm = localTm(secs);
  if (!tm) return std::chrono::seconds(0);
  const std::tm& local = *tm;
  int64_t asUTC = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday)) * 86400 +
                  local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return std::chrono::seconds(asUTC - static_cast<int64_t>(secs));
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Rounds down, not towards zero, so frac is never negative: -1 ns gives secs -1 and frac
  // 999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  int64_t local = secs + utcOffset.count();
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t sod = local - days * 86400;
  // Civil date from days (inverse of daysFromCivil).
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days, so the last day of an era stays in year 399: for doe 146096 it is
  // 145999 / 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  // A nonzero frac has a nonzero digit, which ends the loop below.
  if (frac) {
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  int64_t off = utcOffset.count();
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  // Rounding down keeps a time before 1970 in the same second that the other overload prints.
  auto secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  return FormatRFC3339Nano(t, localOffset(secs));
}

std::string FormatLocal(std::time_t t, const char* format) {
  // A time the C library cannot place is written as its zero calendar time.
  const std::tm local = localTm(t).value_or(std::tm{});
  // strftime answers 0 both for a buffer too small and for an empty text: a few larger tries.
  for (size_t size = 64; size <= 4096; size *= 4) {
    std::string out(size, '\0');
    const size_t n = std::strftime(out.data(), out.size(), format, &local);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  // Reached by an empty text and by one of 4096 characters or more.
  return {};
}

}  // namespace text
