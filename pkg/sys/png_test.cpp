#include "pkg/sys/png.h"

#include <gtest/gtest.h>

#include "pkg/sys/png_testing.h"

namespace {

using sys::testing::MakePNG;
using sys::testing::PNGSpec;

TEST(DecodePNG, GivesStraightEightBitRGBARowsTopDown) {
  const struct {
    const char* name;
    PNGSpec spec;
    std::vector<uint8_t> want;
  } cases[] = {
      {"RGBA, two rows", {2, 2, 6, 8, {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 1}},
       {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 1}},
      {"RGB", {2, 1, 2, 8, {10, 20, 30, 40, 50, 60}}, {10, 20, 30, 255, 40, 50, 60, 255}},
      {"grey and alpha", {2, 1, 4, 8, {7, 128, 200, 0}}, {7, 7, 7, 128, 200, 200, 200, 0}},
      {"grey", {1, 1, 0, 8, {99}}, {99, 99, 99, 255}},
      {"16-bit RGBA", {1, 1, 6, 16, {0x80, 0x80, 0x01, 0x01, 0xff, 0xff, 0x40, 0x40}}, {0x80, 0x01, 0xff, 0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = sys::DecodePNG(MakePNG(c.spec), 256);
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->width, c.spec.width);
    EXPECT_EQ(img->height, c.spec.height);
    EXPECT_EQ(img->pix, c.want);
  }
}

TEST(DecodePNG, RefusesWhatIsNotAPNGOfAllowedSize) {
  const std::string good = sys::testing::SolidPNG(4, 4, 1, 2, 3, 4);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "not a png at all"},
      {"signature only", good.substr(0, 8)},
      {"cut short", good.substr(0, good.size() - 20)},
      {"height 0", MakePNG({4, 0, 6, 8, {}})},
      {"other format", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = sys::DecodePNG(c.data, 256);
    EXPECT_FALSE(img);
  }
  auto big = sys::DecodePNG(sys::testing::SolidPNG(5, 2, 0, 0, 0, 0), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(zum::Is(big.error(), sys::kErrImageTooLarge)) << big.error().message;
}

}  // namespace
