/*
 * Runs GlobMatch over one table of patterns and names, covering stars, slashes, classes, escapes,
 * multi-byte characters and malformed patterns.
 */
#include "pkg/fsserver/glob.h"

#include <gtest/gtest.h>

namespace fsserver {
namespace {

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    int want;  // 1 match, 0 no match, -1 bad pattern
  };
  // C++ halves the backslashes, so "a\\*b" is the pattern a\*b. Rows such as "a[" against "x"
  // check that a syntax error is reported even when the name has already failed to match.
  const Case cases[] = {
      {"abc", "abc", 1},
      {"*", "abc", 1},
      {"*c", "abc", 1},
      {"a*", "a", 1},
      {"a*", "ab/c", 0},
      {"a*/b", "abc/b", 1},
      {"a*/b", "a/c/b", 0},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", 1},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", 0},
      {"ab[c]", "abc", 1},
      {"ab[b-d]", "abc", 1},
      {"ab[e-g]", "abc", 0},
      {"ab[^c]", "abc", 0},
      {"ab[^e-g]", "abc", 1},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "ab", 0},
      {"a?b", "a☺b", 1},
      {"a[^a]b", "a☺b", 1},
      {"a???b", "a☺b", 0},
      {"a?b", "a/b", 0},
      {"*.log", "a.log", 1},
      {"*.log", "logs/a.log", 0},
      {"[\\]a]", "]", 1},
      {"[\\-]", "-", 1},
      {"[x\\-]", "z", 0},
      {"**", "a/b", 0},
      {"**", "ab", 1},
      {"[]a]", "]", -1},
      {"[-]", "-", -1},
      {"[x-]", "x", -1},
      {"[a-b-c]", "a", -1},
      {"[", "a", -1},
      {"[^", "a", -1},
      {"[^bc", "a", -1},
      {"a[", "a", -1},
      {"a[", "ab", -1},
      {"a[", "x", -1},
      {"a/b[", "x", -1},
      {"*x", "xxx", 1},
      {"\\", "a", -1},
      {"node_modules", "node_modules", 1},
  };
  for (auto& c : cases) {
    auto r = GlobMatch(c.pattern, c.name);
    // The result itself only says whether the pattern was well formed; the match is the value
    // inside it.
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(r.error().message, kErrBadPattern.message);
    } else {
      // ASSERT leaves the test on failure, which keeps the next line from reading a value that is
      // not there.
      ASSERT_TRUE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.want == 1) << c.pattern << " " << c.name;
    }
  }
}

}  // namespace
}  // namespace fsserver
