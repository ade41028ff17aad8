/*
 * Checks which folder receives the autostart entry for a set, an unset and a relative
 * XDG_CONFIG_HOME. Each case writes the entry, checks the folder's mode and the Exec line, then
 * removes the entry and checks that it is gone.
 */
#include <gtest/gtest.h>

#include "pkg/sys/autostart.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

using sys::testing::EnvGuard;
using sys::testing::ScratchDir;

TEST(AutoStartFile, LiesInTheConfigFolderItMakesPrivate) {
  ScratchDir dir;
  // Both guards are built before the test changes either variable.
  EnvGuard xdg("XDG_CONFIG_HOME"), home("HOME");
  const std::string xdgDir = sys::path::Join(dir.dir, "xdg"), homeDir = sys::path::Join(dir.dir, "home");
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    std::string folder;
  } cases[] = {
      {"XDG_CONFIG_HOME", xdgDir, sys::path::Join(xdgDir, "autostart")},
      {"unset", std::nullopt, sys::path::Join(homeDir, ".config/autostart")},
      {"relative", "rel/config", sys::path::Join(homeDir, ".config/autostart")},
  };
  ASSERT_TRUE(sys::Setenv("HOME", homeDir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable carries over from the case before, so each case has to set or clear it.
    if (c.xdg) ASSERT_TRUE(sys::Setenv("XDG_CONFIG_HOME", *c.xdg));
    else ASSERT_TRUE(sys::Unsetenv("XDG_CONFIG_HOME"));
    ASSERT_TRUE(sys::WriteAutoStart("zum-desktop", "/opt/zum/zum-desktop"));
    auto folder = sys::Stat(c.folder);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->mode & 0777, 0700u);
    auto data = sys::ReadFile(sys::path::Join(c.folder, "zum-desktop.desktop"));
    ASSERT_TRUE(data) << data.error().message;
    // The newlines on both sides make this match a whole line, so an extra argument would fail it.
    EXPECT_NE(data->find("\nExec=\"/opt/zum/zum-desktop\" --autostart\n"), std::string::npos) << *data;
    ASSERT_TRUE(sys::RemoveAutoStart("zum-desktop"));
    EXPECT_FALSE(sys::Stat(sys::path::Join(c.folder, "zum-desktop.desktop")));
  }
}

}  // namespace
