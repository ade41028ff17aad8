/*
 * Checks the time texts against fixed instants. The RFC 3339 cases pass their offset, so they do
 * not depend on the machine's zone; the FormatLocal cases set a zone for each check through
 * LocalZone. One test uses the real clock and zone and can therefore check only the shape of the
 * text.
 */
#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>

#include "pkg/base/testing.h"

namespace {

using namespace std::chrono;

TEST(FormatRFC3339Nano, FractionZoneAndDate) {
  const auto base = system_clock::time_point(seconds(1797496205));  // 2026-12-17T08:30:05Z
  struct Case {
    nanoseconds extra;
    seconds offset;
    const char* want;
  } cases[] = {
      {0ns, 0s, "2026-12-17T08:30:05Z"},
      {120000000ns, 0s, "2026-12-17T08:30:05.12Z"},
      {123456789ns, 0s, "2026-12-17T08:30:05.123456789Z"},
      {100ns, 0s, "2026-12-17T08:30:05.0000001Z"},
      {0ns, hours(8), "2026-12-17T16:30:05+08:00"},
      {0ns, -(hours(16) + minutes(30)), "2026-12-16T16:00:05-16:30"},
      {0ns, hours(5) + minutes(45), "2026-12-17T14:15:05+05:45"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::FormatRFC3339Nano(base + duration_cast<system_clock::duration>(c.extra), c.offset), c.want);
  // A century year divisible by 400 keeps its leap day.
  EXPECT_EQ(text::FormatRFC3339Nano(system_clock::time_point(seconds(951782400)), 0s), "2000-02-29T00:00:00Z");
  // One second before the epoch must fall on the previous day, which needs division that rounds
  // down.
  EXPECT_EQ(text::FormatRFC3339Nano(system_clock::time_point(seconds(-1)), 0s), "1969-12-31T23:59:59Z");
}

TEST(FormatRFC3339Nano, LocalTimeHasAZone) {
  std::string s = text::FormatRFC3339Nano(system_clock::now());
  // The shortest form, without fraction and with "Z", has 20 characters; this also keeps the
  // indexes below in range.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[10], 'T');
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 6] == '+' || s[s.size() - 6] == '-') << s;
}

TEST(FormatLocal, WritesTheLocalTimeOfTheZoneWithTheFormat) {
  const std::time_t t = 1797496205;  // 2026-12-17T08:30:05Z
  struct Case {
    // POSIX zone strings count hours west of UTC, so "CST-8" is eight hours ahead of it.
    const char* tz;
    const char* format;
    const char* want;
  } cases[] = {
      {"UTC0", "%Y%m%d-%H%M%S", "20261217-083005"},
      {"CST-8", "%Y%m%d-%H%M%S", "20261217-163005"},
      {"CST-8", "%Y/%m/%d %H:%M:%S", "2026/12/17 16:30:05"},
      {"NST+3:30", "%Y/%m/%d %H:%M:%S", "2026/12/17 05:00:05"},
      {"XST+9", "%Y%m%d-%H%M%S", "20261216-233005"},  // the day before
      {"UTC0", "meeting-%Y%m%d.mp4", "meeting-20261217.mp4"},
      {"UTC0", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.format);
    zum::testing::LocalZone zone(c.tz);
    EXPECT_EQ(text::FormatLocal(t, c.format), c.want);
  }
}

TEST(FormatLocal, ALongTextIsWrittenWhole) {
  zum::testing::LocalZone zone("UTC0");
  std::string format, want;
  // 40 pieces of 11 characters make 440, too long for the tries of 64 and 256 and short enough for
  // 1024.
  for (int i = 0; i < 40; ++i) format += "%Y-%m-%d ", want += "2026-12-17 ";
  EXPECT_EQ(text::FormatLocal(1797496205, format.c_str()), want);
}

}  // namespace
