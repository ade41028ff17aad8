/*
 * Tests the environment functions and the folders derived from them by changing real variables of
 * the test process. The tests therefore depend on each variable being set just before the call
 * that reads it, and expected values differ between Windows and POSIX.
 */
#include "pkg/sys/env.h"

#include <gtest/gtest.h>

#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

using sys::testing::EnvGuard;

TEST(Env, SetGetUnsetInUTF8) {
  EnvGuard g("ZUM_TEST_VAR");
  // The last character lies outside the 16-bit range and needs a surrogate pair in UTF-16, so a
  // conversion by single units would damage it.
  ASSERT_TRUE(sys::Setenv("ZUM_TEST_VAR", "值 ✓ 𝄞"));
  EXPECT_EQ(sys::Getenv("ZUM_TEST_VAR"), "值 ✓ 𝄞");
  // Long enough to expose a read into a small fixed buffer.
  ASSERT_TRUE(sys::Setenv("ZUM_TEST_VAR", std::string(5000, 'x')));
  EXPECT_EQ(sys::Getenv("ZUM_TEST_VAR").size(), 5000u);
  ASSERT_TRUE(sys::Unsetenv("ZUM_TEST_VAR"));
  EXPECT_FALSE(sys::LookupEnv("ZUM_TEST_VAR").has_value());
  // Getenv cannot tell an unset variable from an empty one; LookupEnv above can.
  EXPECT_EQ(sys::Getenv("ZUM_TEST_VAR"), "");
}

TEST(Env, HomeFollowsTheVariable) {
#ifdef _WIN32
  const char* var = "USERPROFILE";
  const char* dir = "C:\\Users\\张三";
#else
  const char* var = "HOME";
  const char* dir = "/home/张三";
#endif
  EnvGuard g(var);
  ASSERT_TRUE(sys::Setenv(var, dir));
  auto h = sys::Home();
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(*h, dir);
  // Without the variable the system still knows a home.
  ASSERT_TRUE(sys::Unsetenv(var));
  auto h2 = sys::Home();
  ASSERT_TRUE(h2) << h2.error().message;
  EXPECT_FALSE(h2->empty());
}

TEST(Env, AppDataDir) {
#ifdef _WIN32
  EnvGuard g("APPDATA"), u("USERPROFILE");
  ASSERT_TRUE(sys::Setenv("APPDATA", "D:\\Roam"));
  EXPECT_EQ(*sys::AppDataDir(), "D:\\Roam");
  ASSERT_TRUE(sys::Unsetenv("APPDATA"));
  // With APPDATA gone the result is built from the home folder, so that is pinned as well.
  ASSERT_TRUE(sys::Setenv("USERPROFILE", "C:\\Users\\u"));
  EXPECT_EQ(*sys::AppDataDir(), "C:\\Users\\u\\AppData\\Roaming");
#else
  EnvGuard g("XDG_CONFIG_HOME"), h("HOME");
  ASSERT_TRUE(sys::Setenv("XDG_CONFIG_HOME", "/x/conf"));
  EXPECT_EQ(*sys::AppDataDir(), "/x/conf");
  // A relative value is treated as if it were not set, and HOME decides.
  ASSERT_TRUE(sys::Setenv("XDG_CONFIG_HOME", "relative"));
  ASSERT_TRUE(sys::Setenv("HOME", "/home/u"));
  EXPECT_EQ(*sys::AppDataDir(), "/home/u/.config");
#endif
}

TEST(Env, ProcessPaths) {
  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_TRUE(sys::path::IsAbs(*exe)) << *exe;
  std::string base = sys::path::Base(*exe);
  // Ties the test to its binary's name: renaming the target means changing this line.
  EXPECT_TRUE(base == "sys_test" || base == "sys_test.exe") << *exe;

  auto cwd = sys::CurrentDir();
  ASSERT_TRUE(cwd) << cwd.error().message;
  EXPECT_TRUE(sys::path::IsAbs(*cwd)) << *cwd;
  auto abs = sys::AbsPath("a/../b");
  ASSERT_TRUE(abs);
  // "a" need not exist, as "a/.." cancels out in the text and leaves "b" under the current folder.
  EXPECT_EQ(*abs, sys::path::Join(*cwd, "b"));
  EXPECT_EQ(*sys::AbsPath(*cwd), sys::path::Clean(*cwd));

  std::string tmp = sys::TempDir();
  EXPECT_TRUE(sys::path::IsAbs(tmp)) << tmp;
  EXPECT_NE(tmp.back(), sys::path::Separator()) << tmp;
}

}  // namespace
