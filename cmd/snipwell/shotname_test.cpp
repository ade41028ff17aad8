/*
 * Checks the time stamp against a fixed moment, and the choice of folder by pointing the home
 * variable at a scratch folder. The default name holds the current time, so there only its shape
 * is compared.
 */
#include "cmd/snipwell/shotname.h"

#include <gtest/gtest.h>

#include <cctype>

#include "pkg/base/testing.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

TEST(ShotFileName, StampsTheLocalTimeWithLeadingZeros) {
  const std::time_t t = 1767596589;  // 2026-01-05T07:03:09Z
  // With the zone set to UTC, the local time is the same on every machine.
  zum::testing::LocalZone zone("UTC0");
  EXPECT_EQ(timeStamp(t), "20260105-070309");
  EXPECT_EQ(shotFileName("pics", t), sys::path::Join("pics", "CorvaneShot-20260105-070309.png"));
}

// The home folder comes from the environment on both targets.
class DefaultShotName : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"shotname"};
#ifdef _WIN32
  const char* homeVar = "USERPROFILE";
#else
  const char* homeVar = "HOME";
#endif
  // Must stay below homeVar: members are initialised in the order they are declared, and this one
  // reads it.
  sys::testing::EnvGuard home{homeVar};
  static bool named(const std::string& path) {
    // CorvaneShot-yyyymmdd-hhmmss.png
    const std::string base = sys::path::Base(path);
    // 31 characters are 12 for the prefix, 15 for the stamp and 4 for ".png". The dash between
    // date and time is at 12 + 8 = 20.
    if (base.size() != 31 || !base.starts_with("CorvaneShot-") || !base.ends_with(".png") || base[20] != '-')
      return false;
    // Positions 12 to 26 are the stamp. The cast is needed because isdigit is undefined for
    // negative char values.
    for (size_t i = 12; i < 27; ++i)
      if (i != 20 && !std::isdigit(static_cast<unsigned char>(base[i]))) return false;
    return true;
  }
};

TEST_F(DefaultShotName, GoesToPicturesWhenThatFolderExists) {
  ASSERT_TRUE(sys::MakeDirs(sys::path::Join(tmp.dir, "Pictures")));
  ASSERT_TRUE(sys::Setenv(homeVar, tmp.dir));
  const std::string p = defaultShotName();
  EXPECT_EQ(sys::path::Dir(p), sys::path::Join(tmp.dir, "Pictures"));
  EXPECT_TRUE(named(p)) << p;
}

TEST_F(DefaultShotName, FallsBackToTheTemporaryFolder) {
  ASSERT_TRUE(sys::Setenv(homeVar, tmp.dir));
  std::string p = defaultShotName();
  // Cleaned before comparing, so that a trailing separator in the temporary folder's name makes no
  // difference.
  EXPECT_EQ(sys::path::Dir(p), sys::path::Clean(sys::TempDir()));
  EXPECT_TRUE(named(p)) << p;

  // A file called Pictures is no folder.
  ASSERT_TRUE(sys::WriteFileAtomic(sys::path::Join(tmp.dir, "Pictures"), "x"));
  p = defaultShotName();
  EXPECT_EQ(sys::path::Dir(p), sys::path::Clean(sys::TempDir()));
}

}  // namespace
}  // namespace snipwell
