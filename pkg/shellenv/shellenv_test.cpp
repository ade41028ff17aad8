/*
 * Checks the lookup against a scratch directory that is the whole PATH, so programs installed on
 * the machine cannot affect the result. One fake program is found, a missing one gives the exact
 * error text, and a relative PATH entry gives that same text.
 */
#include "pkg/shellenv/shellenv.h"

#include <gtest/gtest.h>

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace p = sys::path;

TEST(LookPath, FoundAndNotFound) {
  sys::testing::ScratchDir tmp{"zumshell"};
  ASSERT_FALSE(tmp.dir.empty());
  sys::testing::EnvGuard path("PATH"), pathext("PATHEXT");
  ASSERT_TRUE(sys::Setenv("PATH", tmp.dir));
#ifdef _WIN32
  // Without PATHEXT, "rg" must still find rg.exe, so a default list of extensions has to apply.
  ASSERT_TRUE(sys::Unsetenv("PATHEXT"));
  std::string rg = p::Join(tmp.dir, "rg.exe");
  ASSERT_TRUE(sys::WriteFileAtomic(rg, "MZ"));
  const char* notFound = "exec: \"grep\": executable file not found in %PATH%";
#else
  std::string rg = p::Join(tmp.dir, "rg");
  ASSERT_TRUE(sys::WriteFileAtomic(rg, "#!/bin/sh\n"));
  ::chmod(rg.c_str(), 0755);
  const char* notFound = "exec: \"grep\": executable file not found in $PATH";
#endif
  auto found = shellenv::LookPath("rg");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, rg);
  auto missing = shellenv::LookPath("grep");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, notFound);
  // A program found through a relative PATH entry is refused, and reads the same.
  auto cwd = sys::CurrentDir();
  ASSERT_TRUE(cwd);
  // No relative path may exist, for example between two Windows drives; this part is then skipped.
  if (auto rel = p::Rel(*cwd, tmp.dir)) {
    ASSERT_TRUE(sys::Setenv("PATH", *rel));
    auto dot = shellenv::LookPath("rg");
    ASSERT_FALSE(dot) << *dot;
    // Offset 7 is just after the opening quote of "exec: \"", and 4 is the length of grep.
    EXPECT_EQ(dot.error().message, std::string(notFound).replace(7, 4, "rg"));
  }
}

}  // namespace
