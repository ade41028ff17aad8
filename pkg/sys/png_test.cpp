/*
 * The decoder is tried on hand-made files with known samples and on data it must refuse. The
 * encoder is then judged by decoding its output and comparing pixels, so a failure there can come
 * from either side, and the decoder's own tests tell which.
 */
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
    // Four bytes per pixel whatever the colour type: grey is repeated and missing alpha becomes
    // 255, so a grey 99 is expected as 99, 99, 99, 255.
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
  // Cutting 20 bytes removes the 12-byte IEND chunk, the checksum of IDAT and the last four bytes
  // of its compressed data.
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
  // Only the width exceeds the limit of 4, so one side alone must be enough for this particular
  // error.
  auto big = sys::DecodePNG(sys::testing::SolidPNG(5, 2, 0, 0, 0, 0), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(zum::Is(big.error(), sys::kErrImageTooLarge)) << big.error().message;
}

// Smooth ramps, hard edges and noise, so that every row filter wins somewhere.
std::vector<uint8_t> patterned(int w, int h, int channels) {
  std::vector<uint8_t> pix(size_t(w) * h * channels);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        // The fixed seed repeats the same noise in each run; the sample is taken from bit 16
        // upwards because the low bits of such a generator repeat quickly.
        seed = seed * 1103515245 + 12345;
        uint8_t v = y < h / 3 ? uint8_t(x * 3 + c * 40) : y < 2 * h / 3 ? uint8_t((x / 7 + y / 5) % 2 ? 250 : 5) : uint8_t(seed >> 16);
        // Alpha is 0 in the first column, so the round trip also shows that the colour of
        // transparent pixels survives.
        pix[(size_t(y) * w + x) * channels + c] = c == 3 && x == 0 ? 0 : v;
      }
  return pix;
}

TEST(EncodePNG, ReadsBackExactlyThroughTheSystemDecoderAtEveryLevel) {
  for (int channels : {3, 4}) {
    for (int level : {0, 1, 6, 9, -1}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, level " << level);
      const int w = 67, h = 45;
      auto pix = patterned(w, h, channels);
      auto png = sys::EncodePNG(pix.data(), w, h, channels, level);
      ASSERT_TRUE(png) << png.error().message;
      // The signature takes 8 bytes, chunk length and type 8, width and height 8, which puts the
      // bit depth at offset 24 and the colour type at 25.
      EXPECT_EQ(uint8_t((*png)[25]), channels == 4 ? 6 : 2) << "colour type";
      EXPECT_EQ(uint8_t((*png)[24]), 8) << "bit depth";
      auto img = sys::DecodePNG(*png, 1000);
      ASSERT_TRUE(img) << img.error().message;
      ASSERT_EQ(img->width, w);
      ASSERT_EQ(img->height, h);
      for (size_t i = 0; i < size_t(w) * h; ++i) {
        for (int c = 0; c < 4; ++c) {
          const uint8_t want = c < channels ? pix[i * channels + c] : 255;
          ASSERT_EQ(img->pix[i * 4 + c], want) << "pixel " << i << " channel " << c;
        }
      }
    }
  }
}

TEST(EncodePNG, AFlatFrameShrinksAndLargeOnesSpanSeveralDataChunks) {
  const int w = 1000, h = 1000;
  std::vector<uint8_t> flat(size_t(w) * h * 3, 77);
  auto small = sys::EncodePNG(flat.data(), w, h, 3, 1);
  ASSERT_TRUE(small);
  EXPECT_LT(small->size(), flat.size() / 50);
  auto noise = patterned(w, h, 3);  // a third of it random: beyond one 256 KiB chunk
  auto png = sys::EncodePNG(noise.data(), w, h, 3, 1);
  ASSERT_TRUE(png);
  // More than 600 KiB cannot fit in two chunks of 256 KiB.
  EXPECT_GT(png->size(), size_t(600 * 1024));
  auto img = sys::DecodePNG(*png, w);
  ASSERT_TRUE(img) << img.error().message;
  // Compares the red sample of the last pixel, which is right only if the data of all chunks was
  // joined.
  EXPECT_EQ(img->pix[(size_t(h - 1) * w + w - 1) * 4], noise[noise.size() - 3]);
}

TEST(EncodePNG, RefusesShapesItCannotWrite) {
  const uint8_t px[16] = {};
  const struct {
    const char* name;
    int w, h, channels, level;
  } cases[] = {
      {"no width", 0, 1, 3, 1}, {"no height", 1, 0, 4, 1}, {"grey", 1, 1, 1, 1},
      {"two channels", 1, 1, 2, 1}, {"level 10", 1, 1, 3, 10}, {"level -2", 1, 1, 3, -2},
  };
  // Each row breaks a single rule, so no other check can hide a missing one.
  for (const auto& c : cases) EXPECT_FALSE(sys::EncodePNG(px, c.w, c.h, c.channels, c.level)) << c.name;
}

}  // namespace
