#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(text::FormatRFC3339Nano(system_clock::time_point(seconds(951782400)), 0s), "2000-02-29T00:00:00Z");
  EXPECT_EQ(text::FormatRFC3339Nano(system_clock::time_point(seconds(-1)), 0s), "1969-12-31T23:59:59Z");
}

TEST(FormatRFC3339Nano, LocalTimeHasAZone) {
  std::string s = text::FormatRFC3339Nano(system_clock::now());
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[10], 'T');
  EXPECT_TRUE(s.back() == 'Z' || s[s.size() - 6] == '+' || s[s.size() - 6] == '-') << s;
}

}  // namespace
