/*
 * Checks that the built-in version text gives a positive sum and that parsing and ordering hold
 * for prefixed, suffixed, short and unreadable texts.
 */
#include "pkg/version/version.h"

#include <gtest/gtest.h>

TEST(Version, BuiltInTextParses) {
  auto v = version::Parse(version::Version());
  EXPECT_GT(v[0] + v[1] + v[2], 0) << version::Version();
}

TEST(Version, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"v2.5.0", "v2.6.0", true},   {"v2.5.0", "2.5", false},      {"2.5", "v2.5.0", false},
      {"v2.5.0", "v2.5.0-beta", false}, {"v2.5.0", "v2.5.1", true}, {"v2.10.0", "v2.9.9", false},
      {"v2.9.9", "v2.10.0", true},  {"abc", "v0.0.1", true},       {"v1.2.3", "", false},
      {"", "", false},              {"v3", "v2.99.99", false},     {"v2.5.0", "v10.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version::Less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(Version, PartialParse) {
  EXPECT_EQ(version::Parse("2.5"), (std::array<long long, 3>{2, 5, 0}));
  EXPECT_EQ(version::Parse("v2.5.0-beta"), (std::array<long long, 3>{2, 5, 0}));
  EXPECT_EQ(version::Parse("abc"), (std::array<long long, 3>{0, 0, 0}));
  // The second part fails at "x", so reading ends there and the 3 is never reached.
  EXPECT_EQ(version::Parse("1.x.3"), (std::array<long long, 3>{1, 0, 0}));
  // One leading v is removed; the second is no digit, so the first part already fails.
  EXPECT_EQ(version::Parse("vv1.0.0"), (std::array<long long, 3>{0, 0, 0}));
}
