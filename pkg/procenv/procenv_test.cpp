/*
 * Checks which spellings of a tilde path are expanded, against a home folder set through the
 * environment.
 */
#include "pkg/procenv/procenv.h"

#include <gtest/gtest.h>

#include "pkg/sys/env.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

TEST(ExpandHome, OnlyTildeAndTildeSlash) {
#ifdef _WIN32
  // The home folder comes from a different variable on each system; the non-ASCII name shows that
  // it passes through intact.
  const char* var = "USERPROFILE";
  const std::string home = "C:\\Users\\张三";
#else
  const char* var = "HOME";
  const std::string home = "/home/张三";
#endif
  sys::testing::EnvGuard g(var);
  ASSERT_TRUE(sys::Setenv(var, home));
  namespace p = sys::path;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home},
      {"~/", home},
      {"~/a/b", p::Join({home, "a", "b"})},
      {"~x", "~x"},
      {"~\\x", "~\\x"},
      {"~user/x", "~user/x"},
      {"a/~", "a/~"},
      {"", ""},
      {" ~/a", " ~/a"},
  };
  // The input is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(procenv::ExpandHome(c.in), c.want) << c.in;
}
