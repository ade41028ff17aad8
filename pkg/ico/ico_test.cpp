/*
 * Converts small PNGs built in memory with ico::FromPNG and compares the resulting bytes at fixed
 * offsets. The directory and its entry take 22 bytes and the bitmap header 40, so pixels start at
 * 62 and the mask follows them. Input that cannot be converted must come back unchanged.
 */
#include "pkg/ico/ico.h"

#include <gtest/gtest.h>

#include "pkg/sys/png_testing.h"

namespace {

using sys::testing::MakePNG;
using sys::testing::SolidPNG;

// The casts to uint8_t keep bytes from 0x80 up from turning negative. Bytes 68 04 read as 0x68 |
// 0x04 << 8 = 1128.
uint32_t le16(const std::string& s, size_t at) { return uint8_t(s[at]) | uint8_t(s[at + 1]) << 8; }
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | le16(s, at + 2) << 16; }

TEST(FromPNG, WritesOneBitmapImageWithItsSizes) {
  const struct {
    int w, h;
    // A side of 256 does not fit the entry's single byte and is stored as 0. A mask row has one
    // bit per pixel, padded to 4 bytes: 33 pixels need 64 bits, so 8 bytes.
    uint32_t entryW, entryH, maskRow;
  } cases[] = {
      {16, 16, 16, 16, 4}, {256, 256, 0, 0, 32}, {33, 2, 33, 2, 8}, {1, 1, 1, 1, 4}, {255, 3, 255, 3, 32}, {3, 256, 3, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string out = ico::FromPNG(SolidPNG(c.w, c.h, 1, 2, 3, 255));
    const uint32_t mask = c.maskRow * c.h, n = 40 + 4 * c.w * c.h + mask;
    // Must stop the test on a mismatch, as the reads below do not check the length.
    ASSERT_EQ(out.size(), 22 + n);
    const std::vector<uint32_t> dir = {le16(out, 0), le16(out, 2), le16(out, 4), uint8_t(out[6]), uint8_t(out[7]),
                                       uint8_t(out[8]), uint8_t(out[9]), le16(out, 10), le16(out, 12), le32(out, 14), le32(out, 18)};
    EXPECT_EQ(dir, (std::vector<uint32_t>{0, 1, 1, c.entryW, c.entryH, 0, 0, 1, 32, n, 22}));
    const std::vector<uint32_t> header = {le32(out, 22), le32(out, 26), le32(out, 30), le16(out, 34), le16(out, 36),
                                          le32(out, 38), le32(out, 42), le32(out, 46), le32(out, 50), le32(out, 54), le32(out, 58)};
    EXPECT_EQ(header, (std::vector<uint32_t>{40, uint32_t(c.w), uint32_t(2 * c.h), 1, 32, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(out.substr(22 + n - mask), std::string(mask, '\0'));
  }
  // 22 + 40 + 16 * 16 * 4 + 16 * 4 = 1150.
  EXPECT_EQ(ico::FromPNG(SolidPNG(16, 16, 0, 0, 0, 255)).size(), 1150u);
}

TEST(FromPNG, StoresRowsBottomUpAsStraightBGRA) {
  // Top row: opaque red, white at half alpha; bottom row: transparent colour, grey at alpha 1.
  const std::string png = MakePNG({2, 2, 6, 8, {255, 0, 0, 255, 255, 255, 255, 128, 10, 20, 30, 0, 90, 90, 90, 1}});
  const std::string out = ico::FromPNG(png);
  ASSERT_EQ(out.size(), 22u + 40 + 16 + 8);
  const std::string pixels = out.substr(62, 16);
  // The bottom row comes first, and its transparent 10, 20, 30 has become zeros. White keeps 0xff
  // at alpha 0x80, which shows that colours are not multiplied by alpha. The explicit lengths keep
  // the zero bytes in the strings.
  const std::string want = std::string("\0\0\0\0", 4) + "\x5a\x5a\x5a\x01" + std::string("\0\0\xff\xff", 4) + "\xff\xff\xff\x80";
  EXPECT_EQ(pixels, want);
}

// The 257 cases lie one past the limit. The cut PNG keeps 40 bytes, enough for the signature and
// size header (33 bytes) but not for the pixels.
TEST(FromPNG, GivesBackWhatItCannotConvert) {
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"too wide", SolidPNG(257, 10, 0, 0, 0, 255)},
      {"too tall", SolidPNG(1, 257, 0, 0, 0, 255)},
      {"height 0", MakePNG({4, 0, 6, 8, {}})},
      {"width 0", MakePNG({0, 4, 6, 8, {}})},
      {"not a PNG", "GIF89a, or anything else"},
      {"nothing", ""},
      {"cut PNG", SolidPNG(8, 8, 1, 1, 1, 1).substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ico::FromPNG(c.in), c.in);
  }
}

}  // namespace
