/*
 * Checks both output forms against one small premultiplied sample whose pixels differ by position,
 * so swapped rows, columns or channels would show. The bitmap block is read back byte by byte, and
 * the PNG is decoded again and compared with straight colours worked out by hand. The size
 * calculation is tested on its own with sides far too large to allocate.
 */
#include "cmd/snipwell/imageout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pkg/sys/png.h"

namespace snipwell {
namespace {

// Assembles the value from single bytes, so the test reads little-endian whatever the host's byte
// order.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A 3 × 2 premultiplied image; pixel (x, y) has red 10x+1, green 20y+2, blue 30, alpha 255,
// except (2, 1), which is half transparent.
shotwin::Image sample() {
  auto img = shotwin::Image::New(shotwin::PixelFormat::RGBA, 3, 2);
  EXPECT_TRUE(img);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      uint8_t* p = img->Pix.data() + img->Offset(x, y);
      p[0] = uint8_t(10 * x + 1), p[1] = uint8_t(20 * y + 2), p[2] = 30, p[3] = 255;
    }
  uint8_t* half = img->Pix.data() + img->Offset(2, 1);
  // Each colour is at most the alpha of 128, as premultiplied pixels require.
  half[0] = 50, half[1] = 60, half[2] = 70, half[3] = 128;
  return std::move(*img);
}

TEST(DIBBlock, HeaderThenRowsBottomUpWithAZeroFourthByte) {
  const shotwin::Image img = sample();
  const auto size = dibBlockSize(3, 2);
  ASSERT_TRUE(size);
  ASSERT_EQ(*size, 40u + 3 * 2 * 4);
  // Filled with 0xEE so that a byte the writer skips shows up; the zeros checked below must really
  // have been written.
  std::vector<uint8_t> b(*size, 0xEE);
  writeDIBBlock(img, b.data());

  EXPECT_EQ(le32(&b[0]), 40u);
  EXPECT_EQ(le32(&b[4]), 3u);
  EXPECT_EQ(le32(&b[8]), 2u) << "positive height: bottom-up";
  EXPECT_EQ(le16(&b[12]), 1);
  EXPECT_EQ(le16(&b[14]), 32);
  EXPECT_EQ(le32(&b[16]), 0u);
  // Pixel bytes without the header: 3 × 2 × 4 = 24.
  EXPECT_EQ(le32(&b[20]), 24u);
  for (int off = 24; off < 40; off += 4) EXPECT_EQ(le32(&b[off]), 0u) << off;

  for (int i = 0; i < 2; ++i)
    for (int x = 0; x < 3; ++x) {
      // Row i of the block holds image row 1 - i, so the first row is the image's bottom one.
      const int y = 1 - i;
      const uint8_t* px = &b[40 + (i * 3 + x) * 4];
      const uint8_t* want = img.Pix.data() + img.Offset(x, y);
      // The sample is already premultiplied, so even the half-transparent pixel must arrive
      // unchanged, with only red and blue swapped.
      EXPECT_EQ(px[0], want[2]) << x << "," << y << " blue";
      EXPECT_EQ(px[1], want[1]) << x << "," << y << " green";
      EXPECT_EQ(px[2], want[0]) << x << "," << y << " red";
      // Zero even where the source alpha is 255: alpha is not carried over.
      EXPECT_EQ(px[3], 0) << x << "," << y;
    }
}

TEST(DIBBlock, AnImageWithAnOffsetIsReadFromItsBounds) {
  shotwin::Image img = sample();
  // Only the bounds move, to x 100..102 and y -7..-6, while the pixel bytes stay. A writer that
  // counted from zero would read the wrong place.
  img.MinX += 100, img.MaxX += 100, img.MinY -= 7, img.MaxY -= 7;
  std::vector<uint8_t> b(*dibBlockSize(3, 2));
  writeDIBBlock(img, b.data());
  const uint8_t* first = &b[40];  // bottom row, left pixel: (0, 1) of the sample
  EXPECT_EQ(first[2], 1);
  // Green is 20y + 2, so 22 identifies row 1, the bottom one; red 1 identifies the left column.
  EXPECT_EQ(first[1], 22);
}

TEST(DIBBlockSize, RefusesEmptySidesAndKeepsLargeSizesIn64Bits) {
  EXPECT_FALSE(dibBlockSize(0, 5));
  EXPECT_FALSE(dibBlockSize(5, -1));
  // With a 32-bit size_t these sizes are refused, so the exact values are checked on 64-bit
  // targets only.
  if (sizeof(size_t) == 8) {
    ASSERT_TRUE(dibBlockSize(40000, 40000));
    EXPECT_EQ(*dibBlockSize(40000, 40000), 40ull + 40000ull * 40000ull * 4ull);  // past 4 GiB, no wrap
    // The largest sides an int can hold: even with the header added, the sum stays below 2^64.
    EXPECT_EQ(*dibBlockSize(INT32_MAX, INT32_MAX), 40ull + uint64_t(INT32_MAX) * uint64_t(INT32_MAX) * 4ull);
  }
}

TEST(EncodePNG, DecodesToTheStraightColours) {
  const shotwin::Image img = sample();
  auto png = encodePNG(img);
  ASSERT_TRUE(png) << png.error().message;
  auto back = sys::DecodePNG(*png, 100);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->width, 3);
  ASSERT_EQ(back->height, 2);
  const uint8_t* p = &back->pix[0];
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{1, 2, 30, 255}));
  p = &back->pix[(1 * 3 + 2) * 4];  // 50, 60, 70 at alpha 128 premultiplied
  // Each colour is divided by its alpha again: 60 gives (15300 + 64) / 128 = 120 and 70 gives
  // (17850 + 64) / 128 = 139, while alpha itself stays 128.
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{100, 120, 139, 128}));
}

// A default image has no area and is refused before anything is allocated or encoded.
TEST(EncodePNG, AnEmptyImageIsAnError) {
  shotwin::Image img;
  EXPECT_FALSE(encodePNG(img));
}

}  // namespace
}  // namespace snipwell
