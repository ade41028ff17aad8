/*
 * Checks the conversions byte by byte on images of a few pixels, small enough to work out by hand.
 * frameOf builds input frames and readPNG decodes what was written, so the PNG tests cover the
 * whole way through a real file in a scratch folder. Unequal red and blue values make a swapped
 * channel order show.
 */
#include "cmd/snipwell/pixels.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/sys/fs.h"
#include "pkg/sys/png.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

TEST(SatAddMs, TheDeadlineSumStopsAtTheLargestTick) {
  EXPECT_EQ(satAddMs(1000, 1500), 2500u);
  EXPECT_EQ(satAddMs(1000, 0), 1000u);
  EXPECT_EQ(satAddMs(1000, -5), 1000u);
  EXPECT_EQ(satAddMs(UINT64_MAX - 10, INT64_MAX), UINT64_MAX);
}

// Packs the pixels without row gaps, bytes in the order given (B, G, R, A). px must hold exactly w
// × h pixels, since its length is not compared with the buffer.
shotwin::Frame frameOf(int w, int h, std::initializer_list<std::array<uint8_t, 4>> px) {
  shotwin::Frame f{w, h, w * 4, *shotwin::Bytes::Alloc(size_t(w) * size_t(h) * 4)};
  size_t i = 0;
  for (const auto& p : px)
    for (uint8_t b : p) f.Pix[i++] = b;
  return f;
}

// Uses EXPECT because gtest's ASSERT can't stand in a function that returns a value. After a
// failure the image is empty, so a caller that indexes pix has to check the size first.
sys::RGBAImage readPNG(const std::string& path) {
  auto data = sys::ReadFile(path);
  EXPECT_TRUE(data) << path;
  auto img = sys::DecodePNG(data ? *data : "", 1 << 16);
  EXPECT_TRUE(img) << path;
  return img ? *img : sys::RGBAImage{};
}

TEST(WriteFramePNG, PremultipliedPixelsBecomeStraightAlpha) {
  sys::testing::ScratchDir tmp{"snipwell"};
  ASSERT_FALSE(tmp.dir.empty());
  // B, G, R, A premultiplied.
  const auto f = frameOf(3, 1, {{50, 100, 100, 128}, {1, 2, 3, 255}, {9, 9, 9, 0}});
  const std::string path = tmp.dir + "/frame.png";
  ASSERT_TRUE(writeFramePNG(path, f));
  auto img = readPNG(path);
  ASSERT_EQ(img.width, 3);
  ASSERT_EQ(img.height, 1);
  // At alpha 128, premultiplied 100 and 50 become 25500 / 128 = 199 and 12750 / 128 = 99, cut
  // toward zero.
  EXPECT_EQ(std::vector<uint8_t>(img.pix.begin(), img.pix.begin() + 4), (std::vector<uint8_t>{199, 199, 99, 128}));
  EXPECT_EQ(std::vector<uint8_t>(img.pix.begin() + 4, img.pix.begin() + 8), (std::vector<uint8_t>{3, 2, 1, 255}));
  EXPECT_EQ(std::vector<uint8_t>(img.pix.begin() + 8, img.pix.end()), (std::vector<uint8_t>{0, 0, 0, 0}));

  // A failed write leaves no file behind.
  const std::string lost = tmp.dir + "/no-such-folder/frame.png";
  EXPECT_FALSE(writeFramePNG(lost, f));
  EXPECT_FALSE(sys::Lstat(lost));
  // The missing folder must not be created on the way either.
  EXPECT_FALSE(sys::Lstat(tmp.dir + "/no-such-folder"));
}

TEST(WritePNG, ReplacesTheFileWithStraightAlphaPixels) {
  sys::testing::ScratchDir tmp{"snipwell"};
  ASSERT_FALSE(tmp.dir.empty());
  auto img = *shotwin::Image::New(shotwin::PixelFormat::RGBA, 2, 1);
  // Opaque, and premultiplied (64, 32, 0, 128).
  const uint8_t px[] = {10, 20, 30, 255, 64, 32, 0, 128};
  std::copy(std::begin(px), std::end(px), img.Pix.data());
  const std::string path = tmp.dir + "/out.png";
  // A file already under the name makes the write a replacement; its text is no PNG, so readPNG
  // would fail had it stayed.
  ASSERT_TRUE(sys::WriteFileAtomic(path, "old"));
  ASSERT_TRUE(writePNG(path, img));
  auto back = readPNG(path);
  // Rounded to nearest: 64 × 255 / 128 = 127.5 becomes 128 and 63.75 becomes 64, where the cutting
  // division in writeFramePNG would give 127 and 63.
  EXPECT_EQ(back.pix, (std::vector<uint8_t>{10, 20, 30, 255, 128, 64, 0, 128}));
}

TEST(FrameFromImage, GivesPremultipliedBGRARowsOfTheImageBounds) {
  // Straight colours as a decoder gives them, at bounds that do not start at 0.
  auto img = *shotwin::Image::New(shotwin::PixelFormat::NRGBA, 2, 2);
  const uint8_t px[] = {200, 100, 50, 255, 0, 0, 0, 0, 255, 255, 255, 255, 100, 50, 25, 128};
  std::copy(std::begin(px), std::end(px), img.Pix.data());
  // The bounds move but still span 2 × 2, the size the pixels were allocated for. Frame
  // coordinates start at 0 regardless, so image point (5, -3) is read back at (0, 0).
  img.MinX = 5, img.MaxX = 7, img.MinY = -3, img.MaxY = -1;
  auto f = frameFromImage(img);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->W, 2);
  EXPECT_EQ(f->H, 2);
  EXPECT_EQ(f->Stride, 8);
  EXPECT_EQ(f->BGRAt(0, 0), (std::array<uint8_t, 4>{50, 100, 200, 255}));
  EXPECT_EQ(f->BGRAt(1, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(f->BGRAt(0, 1), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  // The alpha is applied once more to the premultiplied colour: only opaque images are pinned.
  EXPECT_EQ(f->BGRAt(1, 1), (std::array<uint8_t, 4>{6, 12, 25, 128}));
}

TEST(FitFrame, AFrameOfAnotherSizeIsSampledToTheSurface) {
  // 2 × 2 frame: pixels 1, 2 / 3, 4 (blue byte).
  const auto f = frameOf(2, 2, {{1, 0, 0, 255}, {2, 0, 0, 255}, {3, 0, 0, 255}, {4, 0, 0, 255}});
  auto blues = [](const std::vector<uint8_t>& px) {
    std::vector<int> b;
    for (size_t i = 0; i < px.size(); i += 4) b.push_back(px[i]);
    return b;
  };
  struct Case {
    int w, h;
    std::vector<int> want;
  };
  // For 3 × 3 the source index (2i + 1) × 2 / 6 is 0, 1, 1 on each axis, so the middle falls to
  // the later pixel; for 1 × 1 it is 2 / 2 = 1, the last pixel.
  const Case cases[] = {
      {2, 2, {1, 2, 3, 4}},
      {4, 2, {1, 1, 2, 2, 3, 3, 4, 4}},
      {3, 3, {1, 2, 2, 3, 4, 4, 3, 4, 4}},
      {1, 1, {4}},
  };
  for (const Case& c : cases) {
    // 0xEE is no blue value of the frame, so a pixel left unwritten shows.
    std::vector<uint8_t> dst(size_t(c.w) * size_t(c.h) * 4, 0xEE);
    ASSERT_TRUE(fitFrame(f, dst.data(), c.w, c.h));
    EXPECT_EQ(blues(dst), c.want) << c.w << "x" << c.h;
  }
  // A frame without its pixels is refused rather than read past them.
  shotwin::Frame hollow{2, 2, 8, *shotwin::Bytes::Alloc(12)};
  // Two rows 8 bytes apart need 8 + 8 = 16 bytes and hollow has 12, so even the equal-size copy
  // must be refused.
  std::vector<uint8_t> dst(16, 0xEE);
  EXPECT_FALSE(fitFrame(hollow, dst.data(), 2, 2));
  EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xEE));
}

TEST(OpaqueFromBGRX, RowsBecomeOpaqueRGBAWithoutTheirPadding) {
  struct Case {
    const char* name;
    int w, h;
    size_t stride;
    std::vector<uint8_t> rows;      // B, G, R, X per pixel, stride bytes per row
    std::vector<uint8_t> expected;  // R, G, B, A per pixel, no gaps
  };
  const Case cases[] = {
      {"one pixel", 1, 1, 4, {10, 20, 30, 0}, {30, 20, 10, 255}},
      {"the fourth byte is never alpha", 2, 1, 8, {1, 2, 3, 7, 4, 5, 6, 255}, {3, 2, 1, 255, 6, 5, 4, 255}},
      {"padding after each row is skipped", 1, 2, 8,
       {1, 2, 3, 0, 99, 99, 99, 99, 4, 5, 6, 0, 99, 99, 99, 99}, {3, 2, 1, 255, 6, 5, 4, 255}},
      {"odd width, two rows", 3, 2, 12,
       {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 9, 8, 7, 0, 6, 5, 4, 0, 3, 2, 1, 0},
       {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 7, 8, 9, 255, 4, 5, 6, 255, 1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = opaqueFromBGRX(c.rows.data(), c.w, c.h, c.stride);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->Width(), c.w);
    ASSERT_EQ(img->Height(), c.h);
    std::vector<uint8_t> got;
    for (int y = 0; y < c.h; ++y) {
      // Read through Offset, so the image's own row spacing does not enter the comparison.
      const uint8_t* row = img->Pix.data() + img->Offset(0, y);
      got.insert(got.end(), row, row + size_t(c.w) * 4);
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(OpaqueFromBGRX, RefusesRowsItCannotRead) {
  // Enough bytes for each size asked below, so the refusals come from the arguments alone.
  const std::vector<uint8_t> rows(64, 1);
  EXPECT_FALSE(opaqueFromBGRX(nullptr, 1, 1, 4));
  EXPECT_FALSE(opaqueFromBGRX(rows.data(), 0, 1, 4));
  EXPECT_FALSE(opaqueFromBGRX(rows.data(), 1, -1, 4));
  EXPECT_FALSE(opaqueFromBGRX(rows.data(), 2, 1, 7)) << "a row shorter than its pixels";
}

}  // namespace
}  // namespace snipwell
