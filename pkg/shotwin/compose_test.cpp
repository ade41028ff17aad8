/*
 * Checks the choice of candidates at the edges of its tolerances and the region cut by size, by
 * single pixels and against a reference loop. Small solid or hand-filled images make the expected
 * bytes easy to work out. The last test feeds random images and rectangles to both the real
 * function and the slower reference and demands identical bytes.
 */
#include "pkg/shotwin/compose.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "pkg/shotwin/pixel.h"

namespace shotwin {
namespace {

// Writes the four bytes as given, with no premultiplying, so the format alone decides how a
// translucent colour is read. It assumes rows without padding.
Image solid(PixelFormat f, int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  Image img = *Image::New(f, w, h);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = img.Pix.data() + 4 * i;
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
  return img;
}

TEST(Compose, SameRectAndProbing) {
  // The tolerance of 2 is inclusive: 102 against 100 matches, 102.01 does not.
  Rect picked{100, 100, 300, 200};
  struct Case {
    Candidate c;
    bool worth;
  } cases[] = {
      {{1, 100, 100, 300, 200}, true},
      {{1, 102, 98, 302, 198}, true},
      {{1, 102.01, 100, 300, 200}, false},
      {{1, 100, 100, 300, 202.01}, false},
      {{1, 100, 100, 300, 200, Probe::Failed}, true},  // the outcome is not consulted
  };
  for (const Case& c : cases) EXPECT_EQ(WorthProbing(c.c, picked), c.worth) << c.c.X << " " << c.c.H;
}

TEST(Compose, BudgetAndChoose) {
  EXPECT_TRUE(WithinBudget(0));
  EXPECT_TRUE(WithinBudget(3));
  EXPECT_FALSE(WithinBudget(4));
  EXPECT_FALSE(WithinBudget(5));
  // Two captured candidates follow a blank one, so the answer must be the earlier captured one,
  // not the first in the list.
  std::vector<Candidate> cs{{1, 0, 0, 1, 1, Probe::Blank}, {2, 0, 0, 1, 1, Probe::Captured},
                            {3, 0, 0, 1, 1, Probe::Captured}};
  ASSERT_TRUE(Choose(cs));
  EXPECT_EQ(Choose(cs)->Hwnd, 2u);
  // Only the blank candidate remains, and it must not be chosen.
  cs.erase(cs.begin() + 1, cs.end());
  EXPECT_FALSE(Choose(cs));
  EXPECT_FALSE(Choose({}));
}

TEST(Compose, OpaqueAtForcesAlpha) {
  Image rgba = solid(PixelFormat::RGBA, 1, 1, 10, 20, 30, 40);
  RGB8 c = opaqueAt(rgba, 0, 0);
  EXPECT_EQ(c.R, 10);
  EXPECT_EQ(c.B, 30);
  EXPECT_EQ(c.A, 255);
  Image nrgba = solid(PixelFormat::NRGBA, 1, 1, 200, 100, 0, 128);  // straight alpha is premultiplied
  c = opaqueAt(nrgba, 0, 0);
  // 200 at alpha 128 is 200 * 128 / 255, about 100.4, and the fraction is cut off.
  EXPECT_EQ(c.R, 100);
  EXPECT_EQ(c.G, 50);
  EXPECT_EQ(c.A, 255);
}

TEST(Compose, OutputSize) {
  Image img = solid(PixelFormat::RGBA, 10, 10, 1, 2, 3, 255);
  struct Case {
    Rect region;
    double scale;
    // A zero width marks a case that must return nothing, and its height is not looked at.
    int w, h;  // 0: nothing
  } cases[] = {
      {{0, 0, 100.3, 50}, 1.5, 150, 75},
      {{0, 0, 10, 10}, -1, 10, 10},  // bad scale becomes 1
      {{0, 0, 30000, 1}, 1, 30000, 1},
      {{0, 0, 30000.6, 1}, 1, 0, 0},
      {{0, 0, 10, 0.2}, 1, 0, 0},
      {{200, 0, 10, 10}, 1, 0, 0},  // no overlap with the placement
  };
  // The placement is fixed at 100 by 100. The sizes follow from rounding: 30000.6 becomes 30001
  // and is over the limit, while 0.2 becomes 0 and is empty.
  for (const Case& c : cases) {
    auto out = ComposeRegion(&img, {0, 0, 100, 100}, c.region, c.scale);
    if (c.w == 0) {
      EXPECT_FALSE(out) << c.region.W;
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Width(), c.w);
    EXPECT_EQ(out->Height(), c.h);
  }
  EXPECT_FALSE(ComposeRegion(nullptr, {0, 0, 10, 10}, {0, 0, 10, 10}, 1));
}

TEST(Compose, TransparentWhereTheWindowIsAbsent) {
  // 2 × 2 capture over canvas (10, 10, 4, 4): each source pixel covers 2 × 2 units.
  Image img = *Image::New(PixelFormat::NRGBA, 2, 2);
  // One pixel a row, in reading order, with alphas 0, 7, 255 and 128, so that the effect of
  // premultiplying shows in each quadrant.
  uint8_t vals[4][4] = {{255, 0, 0, 0}, {0, 255, 0, 7}, {0, 0, 255, 255}, {9, 9, 9, 128}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) img.Pix[4 * i + k] = vals[i][k];
  // The region starts 2 units before the placement on both axes and ends 2 after it, so only
  // output pixels 2 to 5 are covered.
  auto out = ComposeRegion(&img, {10, 10, 4, 4}, {8, 8, 8, 8}, 1);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Width(), 8);
  auto px = [&](int x, int y) {
    const uint8_t* p = out->Pix.data() + out->Offset(x, y);
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(1, 5), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(2, 2), (std::array<int, 4>{0, 0, 0, 255}));  // alpha 0 premultiplies to black, shown opaque
  // The centre (12.5, 10.5) falls on the source's right upper pixel, where green 255 at alpha 7
  // becomes 7.
  EXPECT_EQ(px(4, 2), (std::array<int, 4>{0, 7, 0, 255}));
  EXPECT_EQ(px(3, 4), (std::array<int, 4>{0, 0, 255, 255}));
  // 9 at alpha 128 is about 4.5 and is cut to 4.
  EXPECT_EQ(px(5, 5), (std::array<int, 4>{4, 4, 4, 255}));
  // The centre of column 6 is at 14.5, beyond the placement's right edge at 14.
  EXPECT_EQ(px(6, 5), (std::array<int, 4>{0, 0, 0, 0}));
}

// The per-pixel loop the composer used before it worked out its source columns once per call.
Image composeEachPixel(const Image& img, Rect P, Rect R, double s, int w, int h) {
  // The rectangles and the scale must be cleaned up exactly as in ComposeRegion, or the two
  // results would differ for reasons other than the pixel loop.
  P = P.Normalized();
  R = R.Normalized();
  if (!finite(s) || s <= 0) s = 1;
  Image out = *Image::New(PixelFormat::RGBA, w, h);
  for (int i = 0; i < h; ++i) {
    double y = R.Y + (i + 0.5) / s;
    if (!(y >= P.Y && y < P.Y + P.H)) continue;
    int64_t sy = img.MinY + truncIdx((y - P.Y) / P.H * img.Height());
    if (sy > img.MaxY - 1) sy = img.MaxY - 1;
    if (sy < img.MinY) sy = img.MinY;
    for (int j = 0; j < w; ++j) {
      double x = R.X + (j + 0.5) / s;
      if (!(x >= P.X && x < P.X + P.W)) continue;
      int64_t sx = img.MinX + truncIdx((x - P.X) / P.W * img.Width());
      if (sx > img.MaxX - 1) sx = img.MaxX - 1;
      if (sx < img.MinX) sx = img.MinX;
      // Goes through opaqueAt for both formats, so it also checks the direct byte copy that
      // ComposeRegion uses for RGBA.
      RGB8 c = opaqueAt(img, int(sx), int(sy));
      uint8_t* p = out.Pix.data() + out.Offset(j, i);
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
    }
  }
  return out;
}

TEST(Compose, SameBytesAsThePerPixelLoopOnRandomPlacements) {
  // The fixed seed repeats the same cases on each run with a given standard library, so a reported
  // case number can be run again.
  std::mt19937 rng(7);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  for (int n = 0; n < 300; ++n) {
    // Odd cases take the RGBA byte copy, even ones the converting path.
    PixelFormat f = n % 2 ? PixelFormat::RGBA : PixelFormat::NRGBA;
    Image img = *Image::New(f, 1 + int(rng() % 40), 1 + int(rng() % 30));
    for (size_t k = 0; k < img.Pix.size(); ++k) img.Pix[k] = uint8_t(rng());
    // Bounds away from the origin, as a sub-image has them.
    int dx = int(rng() % 5) - 2, dy = int(rng() % 5) - 2;
    // Both ends move by the same amount, from -2 to 2, so size and pixel bytes stay as they are
    // and only the coordinates change. This catches code that takes column 0 for the first one.
    img.MinX += dx, img.MaxX += dx, img.MinY += dy, img.MaxY += dy;
    // Widths and heights may be negative, which puts Normalized to work.
    Rect P{uni(-20, 20), uni(-20, 20), uni(-60, 60), uni(-60, 60)};
    Rect R{uni(-30, 30), uni(-30, 30), uni(-50, 50), uni(-50, 50)};
    double s = n % 7 == 0 ? 1 : uni(0.3, 2.5);
    auto out = ComposeRegion(&img, P, R, s);
    // Draws without overlap or with an empty output have nothing to compare and are skipped.
    if (!out) continue;
    // The reference takes its size from the result, so this test says nothing about the size rule,
    // which OutputSize covers.
    Image want = composeEachPixel(img, P, R, s, out->Width(), out->Height());
    // The sizes must agree first, because memcmp reads that many bytes from both.
    ASSERT_EQ(out->Pix.size(), want.Pix.size()) << n;
    ASSERT_EQ(std::memcmp(out->Pix.data(), want.Pix.data(), want.Pix.size()), 0) << "case " << n;
  }
}

}  // namespace
}  // namespace shotwin
