/*
 * Checks FindDriver against real files, telling the order of the lookup from which path comes
 * back. LookupEnv points the variables into a scratch folder, so a test installs a driver simply
 * by creating a file there. The folder of the running program is not set by a variable, so the
 * last test writes into the real one and removes its files itself.
 */
#include "pkg/cua/cua.h"

#include <gtest/gtest.h>

#include "pkg/cua/testdata/lookupenv.h"

namespace {

const std::string kNotFound = "未找到 cua-driver（平台 windows）：装驱动、或设 ZUM_CUA_DRIVER 指向它";

// Spelled out here instead of shared with the code, so a change of wording there fails these
// tests.
std::string badEnv(const std::string& value) {
  return "环境变量 ZUM_CUA_DRIVER 指向的驱动不存在或不可执行: " + value;
}

TEST(FindDriver, NothingInstalled) {
  LookupEnv env;
  auto d = cua::FindDriver();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, kNotFound);
  EXPECT_FALSE(cua::Present());
}

TEST(FindDriver, VariableWinsAndNeverFallsBack) {
  LookupEnv env;
  // This valid driver stays in place throughout, so the failures below prove that a bad override
  // hides it.
  std::string installed = env.file({"local", "Programs", "Cua", "cua-driver", "bin", cua::DriverFileName});
  std::string mine = env.file({"mine", "driver.exe"});

  ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", "  " + mine + "\n"));
  auto d = cua::FindDriver();
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Path, mine);

  // The first value is an existing folder, made for mine above; the second does not exist. Both
  // must give the same error.
  for (std::string bad : {sys::path::Join(env.scratch.dir, "mine"), sys::path::Join(env.scratch.dir, "nothing")}) {
    ASSERT_TRUE(sys::Setenv("ZUM_CUA_DRIVER", bad));
    d = cua::FindDriver();
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().message, badEnv(bad));
    EXPECT_FALSE(cua::Present());
  }
  ASSERT_TRUE(sys::Unsetenv("ZUM_CUA_DRIVER"));
  d = cua::FindDriver();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Path, installed);
}

TEST(FindDriver, InstallPlacesInOrderThenTheSearchPath) {
  LookupEnv env;
  // Made from the last choice to the first: each new one must win.
  std::vector<std::vector<std::string_view>> places = {
      {"profile", ".cua-driver-rs", "packages", "current", cua::DriverFileName},
      {"profile", ".cua-driver", "packages", "current", cua::DriverFileName},
      {"local", "Programs", "trycua", "cua-driver-rs", "bin", cua::DriverFileName},
      {"local", "Programs", "Cua", "cua-driver", "bin", cua::DriverFileName},
  };
  // The search path ranks below the folders listed above, so its driver is found only while those
  // are empty.
  std::string onPath = env.file({"bin", cua::DriverFileName});
  auto d = cua::FindDriver();
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Path, onPath);
  // Earlier files stay, so in round two both profile drivers exist and the one under .cua-driver
  // must win.
  for (const auto& parts : places) {
    std::string p = env.scratch.dir;
    for (auto part : parts) p = sys::path::Join(p, part);
    env.file(parts);
    d = cua::FindDriver();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Path, p);
  }
  // A folder where the driver should be does not count.
  LookupEnv fresh;
  // MakeDirs turns the driver's own name into a folder. The newer guard has its own scratch
  // folder, which hides the files made above.
  ASSERT_TRUE(sys::MakeDirs(sys::path::Join({fresh.scratch.dir, "local", "Programs", "Cua", "cua-driver", "bin",
                                             cua::DriverFileName})));
  d = cua::FindDriver();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, kNotFound);
}

TEST(FindDriver, BesideTheProgram) {
  LookupEnv env;
  auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe);
  auto real = sys::RealPath(*exe);
  std::string dir = sys::path::Dir(real ? *real : *exe);
  std::string beside = sys::path::Join(dir, cua::DriverFileName);
  std::string inFolder = sys::path::Join({dir, "cua", cua::DriverFileName});
  // A driver in an install place gives the program's folder something to outrank.
  env.file({"local", "Programs", "Cua", "cua-driver", "bin", cua::DriverFileName});
  ASSERT_TRUE(sys::WriteFileAtomic(beside, "x", 0755));
  auto d = cua::FindDriver();
  // EXPECT lets the test go on to its removals; a file left beside the program would be found by
  // the other tests.
  EXPECT_TRUE(d && d->Path == beside);
  ASSERT_TRUE(sys::MakeDirs(sys::path::Dir(inFolder)));
  ASSERT_TRUE(sys::WriteFileAtomic(inFolder, "x", 0755));
  d = cua::FindDriver();
  EXPECT_TRUE(d && d->Path == inFolder);
  (void)sys::Remove(inFolder);
  (void)sys::Remove(sys::path::Dir(inFolder));
  (void)sys::Remove(beside);
}

}  // namespace
