#include "pkg/shotcap/shotcap.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/shotcap/internal.h"

namespace {

TEST(Conversion, SwapsToRGBAndCountsOnlyPixelsAboveBlack) {
  const struct {
    const char* name;
    uint8_t b, g, r;  // one odd pixel amid (8, 8, 8)
    uint64_t lit;
  } cases[] = {
      {"all (8, 8, 8)", 8, 8, 8, 0},
      {"red 9", 0, 0, 9, 1},
      {"bits of 8 and 1 together", 8, 1, 0, 1},
      {"white", 255, 255, 255, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> section(4 * 6, 8), rgb(3 * 6, 0);
    section[4 * 3 + 0] = c.b, section[4 * 3 + 1] = c.g, section[4 * 3 + 2] = c.r, section[4 * 3 + 3] = 77;
    EXPECT_EQ(shotcap::convertBGRXToRGB(section.data(), 6, rgb.data()), c.lit) << c.name;
    EXPECT_EQ(rgb[9], c.r) << c.name;
    EXPECT_EQ(rgb[10], c.g) << c.name;
    EXPECT_EQ(rgb[11], c.b) << c.name;
  }
}

#ifndef _WIN32
TEST(Capture, ThisSystemHasNoDesktopToFreeze) {
  auto got = shotcap::Capture();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "读不到虚拟屏尺寸（GetSystemMetrics 回了 0×0）——没有可抓的桌面");
}
#endif

}  // namespace
