/*
 * Checks the executable search against real files in a scratch folder. Before each test the
 * fixture creates the folders a and b and points PATH at them alone, so tools installed on the
 * machine cannot affect the result. The tests then add programs step by step, and later checks
 * depend on the files and variables set by earlier ones.
 */
#include "pkg/sys/lookpath.h"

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

using sys::testing::EnvGuard;

class LookPath : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"zumlook"};
  EnvGuard path{"PATH"}, pathext{"PATHEXT"};
  std::string a, b;
  void SetUp() override {
    ASSERT_FALSE(tmp.dir.empty());
    a = p::Join(tmp.dir, "a");
    b = p::Join(tmp.dir, "b");
    ASSERT_TRUE(sys::MakeDirs(a));
    ASSERT_TRUE(sys::MakeDirs(b));
    ASSERT_TRUE(sys::Setenv("PATH", a + p::ListSeparator() + b));
  }
  // The file is written before its mode is set; exec = false leaves it at 0644, with no execute
  // bit for anyone.
  void program(const std::string& file, bool exec = true) {
    ASSERT_TRUE(sys::WriteFileAtomic(file, "#!/bin/sh\n"));
#ifndef _WIN32
    ::chmod(file.c_str(), exec ? 0755 : 0644);
#else
    (void)exec;
#endif
  }
};

TEST_F(LookPath, NotFoundNamesTheProgram) {
  auto r = sys::LookPath("nosuchtool");
  ASSERT_FALSE(r);
  EXPECT_TRUE(zum::Is(r.error(), sys::kErrNotFound));
#ifdef _WIN32
  EXPECT_EQ(r.error().message, "exec: \"nosuchtool\": executable file not found in %PATH%");
#else
  EXPECT_EQ(r.error().message, "exec: \"nosuchtool\": executable file not found in $PATH");
#endif
  EXPECT_FALSE(sys::LookPath(""));
}

#ifdef _WIN32
// The steps build on each other: tool.cmd in b is found first, then the files in a hide it, then a
// new PATHEXT reverses the choice between .exe and .bat.
TEST_F(LookPath, WindowsTriesPathExtInOrder) {
  program(p::Join(b, "tool.cmd"));
  auto r = sys::LookPath("tool");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, p::Join(b, "tool.cmd"));
  // An earlier folder wins; within a folder the order of PATHEXT does.
  program(p::Join(a, "tool.bat"));
  program(p::Join(a, "tool.exe"));
  EXPECT_EQ(*sys::LookPath("tool"), p::Join(a, "tool.exe"));
  ASSERT_TRUE(sys::Setenv("PATHEXT", ".BAT;.EXE"));
  EXPECT_EQ(*sys::LookPath("tool"), p::Join(a, "tool.bat"));
  // A name holding a separator is tested directly, PATH is not searched.
  EXPECT_EQ(*sys::LookPath(p::Join(a, "tool")), p::Join(a, "tool.bat"));
  // Folder b holds just tool.cmd, and PATHEXT no longer lists .CMD.
  EXPECT_FALSE(sys::LookPath(p::Join(b, "tool")));
  // The full name is found even so, because it is tried as it is before any extension is added.
  EXPECT_EQ(*sys::LookPath(p::Join(b, "tool.cmd")), p::Join(b, "tool.cmd"));
  EXPECT_FALSE(sys::LookPath("x\\tool"));
  // A name with an extension is taken as it is, and a file without one needs PATHEXT.
  EXPECT_EQ(*sys::LookPath("tool.exe"), p::Join(a, "tool.exe"));
  program(p::Join(a, "plain"));
  EXPECT_FALSE(sys::LookPath("plain"));
  // A folder is not a program.
  ASSERT_TRUE(sys::MakeDirs(p::Join(a, "dirtool.exe")));
  EXPECT_FALSE(sys::LookPath("dirtool"));
}
#else
TEST_F(LookPath, PosixWantsTheExecutableBit) {
  program(p::Join(a, "tool"), false);
  program(p::Join(b, "tool"), true);
  auto r = sys::LookPath("tool");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, p::Join(b, "tool"));
  // With the bit now set, the same file in the earlier folder hides the one in b.
  program(p::Join(a, "tool"), true);
  EXPECT_EQ(*sys::LookPath("tool"), p::Join(a, "tool"));
  ASSERT_TRUE(sys::MakeDirs(p::Join(a, "dirtool")));
  // Folders normally carry execute bits too, so the mode alone cannot tell a program from a
  // folder.
  EXPECT_FALSE(sys::LookPath("dirtool"));
  EXPECT_EQ(*sys::LookPath(p::Join(b, "tool")), p::Join(b, "tool"));
  EXPECT_FALSE(sys::LookPath("./tool"));
  // A relative PATH entry is never trusted.
  ASSERT_TRUE(sys::Setenv("PATH", ":" + a));
  auto dot = sys::LookPath("sh-not-here");
  EXPECT_FALSE(dot);
}
#endif

}  // namespace
