/*
 * Checks ParseDuration against one table of accepted texts with their exact values and one list of
 * texts it must refuse.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ParseDuration, Table) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  };
  const Case ok[] = {
      {"0", 0ns},         {"90s", 90s},          {"45m", 45min},     {"1h30m", 90min},
      {"1.5h", 90min},    {"300ms", 300ms},      {"10us", 10us},     {"10µs", 10us},
      {"10\xCE\xBCs", 10us}, {"7ns", 7ns},       {"-5s", -5s},       {"+2m", 2min},
      {"1h0m0.5s", 1h + 500ms}, {".5s", 500ms},  {"2562047h", 2562047h},
  };
  for (auto& c : ok) {
    auto r = text::ParseDuration(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // In "1h 30m" the space is read as part of the unit, giving the unknown "h "; "9999999999h"
  // exceeds the 64-bit range.
  for (const char* bad : {"", "1", "s", "1x", "1.s.", "abc", "1h 30m", "-", ".s", "9999999999h", "30 s"}) {
    EXPECT_FALSE(text::ParseDuration(bad)) << bad;
  }
}
