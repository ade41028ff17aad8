/*
 * Checks the auto-start entry by round trip: write it, read its command back, and split that
 * command the way the system would. Each test gets its own sandbox from the fixture, so entries do
 * not carry over from one test to the next.
 */
#include "pkg/sys/autostart.h"

#include <gtest/gtest.h>

#include "pkg/sys/autostart_testing.h"

namespace {

using sys::testing::AutoStartSandbox;

struct PathCase {
  const char* name;
  std::string exe;
};

class AutoStart : public ::testing::Test {
 protected:
  AutoStartSandbox box;
};

TEST_F(AutoStart, EntryStartsTheProgramAtItsPathWithAutostart) {
  // Paths with characters that mean something to a shell, a desktop entry or a Windows command
  // line. The last two cases use characters that Windows does not allow in file names, hence the
  // guard.
  const PathCase cases[] = {
      {"plain", box.ExePath("zum-desktop")},
      {"blank", box.ExePath("my programs/zum desktop")},
      {"dollar", box.ExePath("a$HOME b/zum$1")},
      {"percent and braces", box.ExePath("50% {x} (y)/zum")},
#ifndef _WIN32
      {"shell quoting", box.ExePath("it's \"q\" `b` \\s/zum")},
      {"control characters", box.ExePath("tab\there\nline/zum")},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sys::WriteAutoStart(box.name, c.exe));
    EXPECT_TRUE(sys::AutoStartEnabled(box.name));
    auto cmd = sys::AutoStartCommand(box.name);
    ASSERT_TRUE(cmd) << cmd.error().message;
    auto argv = sys::testing::SplitAutoStartCommand(*cmd);
    ASSERT_TRUE(argv) << argv.error().message;
    // Comparing split arguments rather than raw text leaves the quoting style free, yet a path
    // broken at a blank or an expanded $HOME still fails.
    EXPECT_EQ(*argv, (std::vector<std::string>{c.exe, "--autostart"})) << *cmd;
  }
}

TEST_F(AutoStart, RemovedEntryIsGoneAndRemovingAgainSucceeds) {
  ASSERT_TRUE(sys::WriteAutoStart(box.name, box.ExePath("zum-desktop")));
  ASSERT_TRUE(sys::RemoveAutoStart(box.name));
  EXPECT_FALSE(sys::AutoStartEnabled(box.name));
  EXPECT_FALSE(sys::AutoStartCommand(box.name));
  // The entry is already gone here, and that still has to count as success.
  EXPECT_TRUE(sys::RemoveAutoStart(box.name));
}

TEST_F(AutoStart, BlankCommandIsNotEnabledAndWritingReplacesIt) {
  for (const char* blank : {"", "   ", " \t "}) {
    SCOPED_TRACE(testing::PrintToString(blank));
    // Goes round WriteAutoStart, which always adds a program and an argument and so could not
    // produce a blank command.
    ASSERT_TRUE(box.WriteRawCommand(blank));
    EXPECT_FALSE(sys::AutoStartEnabled(box.name));
    ASSERT_TRUE(sys::WriteAutoStart(box.name, box.ExePath("zum-desktop")));
    EXPECT_TRUE(sys::AutoStartEnabled(box.name));
  }
}

TEST_F(AutoStart, EntriesOfOtherNamesAreLeftAlone) {
  ASSERT_TRUE(sys::WriteAutoStart(box.other, box.ExePath("other")));
  ASSERT_TRUE(sys::WriteAutoStart(box.name, box.ExePath("zum-desktop")));
  ASSERT_TRUE(sys::RemoveAutoStart(box.name));
  EXPECT_TRUE(sys::AutoStartEnabled(box.other));
}

}  // namespace
