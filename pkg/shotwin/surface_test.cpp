#include "pkg/shotwin/surface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "pkg/shotwin/test_util.h"

namespace shotwin {
namespace {

using testutil::At;
using testutil::BGRA;
using testutil::Coverage;
using Picture = std::vector<std::string>;

constexpr Color kRed{255, 0, 0, 255};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Surface, NewSurfaceGuards) {
  surface s = newSurface(0, -3, kNaN, 5, -2);
  EXPECT_EQ(s.w, 1);
  EXPECT_EQ(s.h, 1);
  EXPECT_EQ(s.stride, 4);
  EXPECT_EQ(s.ox, 0);
  EXPECT_EQ(s.oy, 5);
  EXPECT_EQ(s.scale, 1);
  EXPECT_EQ(At(s, 0, 0), (BGRA{0, 0, 0, 0}));
}

TEST(Surface, BlendSpanIntegerRules) {
  struct Case {
    BGRA below;
    int R, G, B;
    double alpha;
    BGRA want;
  } cases[] = {
      {{100, 50, 200, 255}, 10, 20, 30, 128 / 255.0, {64, 34, 104, 255}},
      {{100, 50, 200, 255}, 10, 20, 30, 1, {30, 20, 10, 255}},
      {{100, 50, 200, 60}, 10, 20, 30, 5, {30, 20, 10, 255}},  // alpha above 1 is 1
      {{0, 0, 0, 0}, 255, 255, 255, 115 / 255.0, {115, 115, 115, 115}},
      {{0, 0, 0, 0}, 0, 0, 0, 115 / 255.0, {0, 0, 0, 115}},
      {{10, 20, 30, 40}, 255, 0, 0, 0, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, 255, 0, 0, 0.49 / 255, {10, 20, 30, 40}},  // rounds to alpha 0
      {{10, 20, 30, 40}, 255, 0, 0, 0.5 / 255, {9, 19, 30, 40}},     // alpha 1: 254/255 of each, +1 red
      {{10, 20, 30, 40}, 255, 0, 0, kNaN, {10, 20, 30, 40}},
      {{10, 20, 30, 40}, 255, 0, 0, -1, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    surface s = newSurface(3, 1, 0, 0, 1);
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 4; ++k) s.pix[size_t(x) * 4 + k] = uint8_t(c.below[k]);
    s.blendSpanA(0, 1, 2, c.R, c.G, c.B, c.alpha);
    EXPECT_EQ(At(s, 1, 0), c.want) << c.alpha;
    EXPECT_EQ(At(s, 0, 0), c.below);  // the run is [x0, x1)
    EXPECT_EQ(At(s, 2, 0), c.below);
  }
  // Out-of-range rows and columns are ignored, runs are clipped.
  surface s = newSurface(2, 1, 0, 0, 1);
  s.blendSpanA(-1, 0, 2, 1, 2, 3, 1);
  s.blendSpanA(1, 0, 2, 1, 2, 3, 1);
  EXPECT_EQ(At(s, 0, 0), (BGRA{0, 0, 0, 0}));
  s.blendSpanA(0, -5, 100, 1, 2, 3, 1);
  EXPECT_EQ(At(s, 1, 0), (BGRA{3, 2, 1, 255}));
}

TEST(Surface, BlendPxPremultiplied) {
  surface s = newSurface(2, 1, 0, 0, 1);
  s.FillRect({0, 0, 200, 255}, {0, 0, 2, 1});  // opaque blue
  s.blendPxA(0, 0, 50, 0, 0, 128);
  EXPECT_EQ(At(s, 0, 0), (BGRA{99, 0, 50, 255}));
  s.blendPxA(1, 0, 9, 9, 9, 0);  // alpha 0 leaves the pixel
  EXPECT_EQ(At(s, 1, 0), (BGRA{200, 0, 0, 255}));
  s.blendPxA(1, 0, 1, 2, 3, 255);
  EXPECT_EQ(At(s, 1, 0), (BGRA{3, 2, 1, 255}));
  s.blendPxA(2, 0, 1, 2, 3, 255);  // outside: nothing, no fault
}

TEST(Surface, RectPx) {
  surface s = newSurface(20, 10, 0, 0, 1);
  struct Case {
    Rect r;
    PxRange want;
  } cases[] = {
      {{10.5, 2, 1, 3}, {10, 2, 12, 5}},  // a 1-wide rectangle at 10.5 covers columns 10 and 11
      {{3.2, 1, 0, 2}, {3, 1, 4, 3}},     // zero width at a fractional position: one column
      {{3, 1, 0, 2}, {3, 1, 3, 3}},       // zero width on a pixel edge: none
      {{8, 8, -4, -4}, {4, 4, 8, 8}},
      {{-5, -5, 100, 100}, {0, 0, 20, 10}},
      {{30, 2, 5, 5}, {20, 2, 20, 7}},
      {{kNaN, 0, 1, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    PxRange p = s.rectPx(c.r);
    EXPECT_EQ(p.x0, c.want.x0) << c.r.X;
    EXPECT_EQ(p.y0, c.want.y0) << c.r.X;
    EXPECT_EQ(p.x1, c.want.x1) << c.r.X;
    EXPECT_EQ(p.y1, c.want.y1) << c.r.X;
  }
  surface s2 = newSurface(20, 20, 100, 50, 2);  // origin and scale
  PxRange p = s2.rectPx({101.25, 52, 1, 0.5});
  EXPECT_EQ(p.x0, 2);
  EXPECT_EQ(p.x1, 5);
  EXPECT_EQ(p.y0, 4);
  EXPECT_EQ(p.y1, 5);
}

TEST(Surface, FillRectOpaqueAndTranslucent) {
  surface s = newSurface(4, 1, 0, 0, 1);
  s.FillRect({0, 0, 0, 128}, {0, 0, 4, 1});
  s.FillRect({10, 20, 30, 255}, {0, 0, 2, 1});  // opaque writes the colour whatever was below
  s.FillRect({10, 20, 30, 0}, {2, 0, 2, 1});    // alpha 0 draws nothing
  EXPECT_EQ(At(s, 0, 0), (BGRA{30, 20, 10, 255}));
  EXPECT_EQ(At(s, 2, 0), (BGRA{0, 0, 0, 128}));
  s.fillRectClip(kRed, {0, 0, 4, 1}, {3, 0, 5, 5});
  EXPECT_EQ(At(s, 3, 0), (BGRA{0, 0, 255, 255}));
  EXPECT_EQ(At(s, 2, 0), (BGRA{0, 0, 0, 128}));
}

TEST(Surface, StrokeRectCentredAndInner) {
  surface s = newSurface(10, 8, 0, 0, 1);
  s.StrokeRect(kRed, {2, 2, 6, 4}, 2);
  EXPECT_EQ(Coverage(s), (Picture{"..........", ".########.", ".########.", ".##....##.", ".##....##.",
                                  ".########.", ".########.", ".........."}));
  // A half-pixel outline covers two pixels per band; the corners get two bands.
  surface h = newSurface(10, 8, 0, 0, 1);
  h.StrokeRect({0, 0, 0, 100}, {2, 2, 6, 4}, 1);
  EXPECT_EQ(Coverage(h), (Picture{"..........", ".++++++++.", ".++++++++.", ".++....++.", ".++....++.",
                                  ".++++++++.", ".++++++++.", ".........."}));
  EXPECT_EQ(At(h, 3, 1)[3], 100);
  EXPECT_EQ(At(h, 1, 2)[3], 100 + 155 * 100 / 255);
  EXPECT_EQ(At(h, 1, 3)[3], 100);

  surface in = newSurface(8, 7, 0, 0, 1);
  in.strokeRectShape(kRed, {7, 6, -6, -5}, 2);
  EXPECT_EQ(Coverage(in), (Picture{"........", ".######.", ".######.", ".##..##.", ".######.", ".######.",
                                   "........"}));
  surface full = newSurface(8, 7, 0, 0, 1);
  full.strokeRectShape(kRed, {1, 1, 6, 5}, 3);  // nothing left inside: filled
  EXPECT_EQ(Coverage(full), (Picture{"........", ".######.", ".######.", ".######.", ".######.", ".######.",
                                     "........"}));
  surface none = newSurface(8, 7, 0, 0, 1);
  none.StrokeRect(kRed, {1, 1, 0, 5}, 2);
  none.strokeRectShape(kRed, {kNaN, 1, 3, 5}, 2);
  EXPECT_EQ(Coverage(none), Coverage(newSurface(8, 7, 0, 0, 1)));
}

TEST(Surface, Ellipses) {
  surface s = newSurface(10, 10, 0, 0, 1);
  s.FillEllipse(kRed, {5, 5}, 3, 3);
  EXPECT_EQ(Coverage(s), (Picture{"..........", "..........", "...####...", "..######..", "..######..",
                                  "..######..", "..######..", "...####...", "..........", ".........."}));
  // Opacity multiplies the colour's alpha.
  surface o = newSurface(3, 3, 0, 0, 1);
  o.fillEllipseAlpha({255, 255, 255, 255}, {1.5, 1.5}, 1, 1, 0.5);
  EXPECT_EQ(At(o, 1, 1), (BGRA{128, 128, 128, 128}));

  // A ring whose inner radius runs out at the top and bottom rows.
  surface r = newSurface(10, 10, 0, 0, 1);
  r.StrokeEllipse(kRed, {5, 5}, 4, 4, 2);
  EXPECT_EQ(Coverage(r), (Picture{"..........", "...####...", ".########.", ".###..###.", ".###..###.",
                                  ".###..###.", ".###..###.", ".########.", "...####...", ".........."}));
  // Where the inner half width is 0 and the centre is fractional, both runs share the centre column.
  surface c = newSurface(6, 6, 0, 0, 1);
  c.StrokeEllipse({0, 0, 0, 100}, {2.5, 2.5}, 2, 2, 3);
  EXPECT_EQ(At(c, 2, 2)[3], 100 + 155 * 100 / 255);
  EXPECT_EQ(At(c, 1, 2)[3], 100);
  surface none = newSurface(4, 4, 0, 0, 1);
  none.StrokeEllipse(kRed, {2, 2}, 0, 2, 1);
  none.FillEllipse(kRed, {kNaN, 2}, 1, 1);
  EXPECT_EQ(Coverage(none), Coverage(newSurface(4, 4, 0, 0, 1)));
}

TEST(Surface, LinesThroughAMask) {
  // Square stamps along a horizontal segment.
  surface s = newSurface(10, 8, 0, 0, 1);
  s.Line(false, kRed, {2, 5}, {7, 5}, 2);
  EXPECT_EQ(Coverage(s), (Picture{"..........", "..........", "..........", "..........", ".#######..",
                                  ".#######..", "..........", ".........."}));
  // A zero-length line is one disc (two stamps at one place), composited once.
  surface dot = newSurface(10, 10, 0, 0, 1);
  dot.Line(true, {0, 0, 0, 100}, {5, 5}, {5, 5}, 6);
  surface disc = newSurface(10, 10, 0, 0, 1);
  disc.FillEllipse({0, 0, 0, 100}, {5, 5}, 3, 3);
  EXPECT_EQ(Coverage(dot), Coverage(disc));
  EXPECT_EQ(At(dot, 5, 5)[3], 100);
  // A single-point polyline is the same dot.
  surface one = newSurface(10, 10, 0, 0, 1);
  Point p{5, 5};
  one.Polyline({&p, 1}, true, {0, 0, 0, 100}, 6);
  EXPECT_EQ(Coverage(one), Coverage(disc));
}

TEST(Surface, TranslucentSelfCrossingPolylineBlendsOnce) {
  Point path[] = {{1, 1}, {10, 10}, {10, 1}, {1, 10}};
  surface s = newSurface(12, 12, 0, 0, 1);
  s.Polyline(path, true, {0, 0, 0, 100}, 2);
  int painted = 0;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x) {
      int a = At(s, x, y)[3];
      EXPECT_TRUE(a == 0 || a == 100) << x << "," << y << " " << a;
      painted += a != 0;
    }
  EXPECT_GT(painted, 30);
  EXPECT_EQ(At(s, 5, 5)[3], 100);  // the crossing
  // Two separate lines do darken where they cross.
  surface t = newSurface(12, 12, 0, 0, 1);
  t.Line(true, {0, 0, 0, 100}, {1, 1}, {10, 10}, 2);
  t.Line(true, {0, 0, 0, 100}, {10, 1}, {1, 10}, 2);
  EXPECT_GT(At(t, 5, 5)[3], 100);
  // One bad point cancels the whole path.
  Point bad[] = {{1, 1}, {kNaN, 3}, {10, 10}};
  surface u = newSurface(12, 12, 0, 0, 1);
  u.Polyline(bad, true, kRed, 2);
  EXPECT_EQ(Coverage(u), Coverage(newSurface(12, 12, 0, 0, 1)));
}

TEST(Surface, LongStrokeOverTheMaskLimitIsDrawnInBands) {
  // 4200 × 4100 device pixels is above the 2^24-pixel mask, so the line is stamped in bands.
  const Point a{0, 0}, b{4199, 4099};
  surface big = newSurface(4200, 4100, 0, 0, 1);
  big.Line(true, kRed, a, b, 3);
  for (int y : {0, 1000, 3993, 3994, 4050, 4099}) {
    int painted = 0;
    for (int x = 0; x < big.w; ++x) painted += At(big, x, y)[3] != 0;
    EXPECT_GE(painted, 3) << y;
  }
  // Each window equals the same line drawn on a small surface there, whose mask fits.
  for (Point o : {Point{3870, 3970}, Point{0, 0}, Point{4150, 4060}}) {
    surface win = newSurface(48, 40, o.X, o.Y, 1);
    win.Line(true, kRed, a, b, 3);
    for (int y = 0; y < win.h; ++y)
      for (int x = 0; x < win.w; ++x)
        ASSERT_EQ(At(win, x, y), At(big, x + int(o.X), y + int(o.Y))) << x + o.X << "," << y + o.Y;
  }
}

TEST(Surface, FillPolygon) {
  Point tri[] = {{1, 1}, {7, 1}, {1, 7}};
  surface s = newSurface(8, 8, 0, 0, 1);
  s.FillPolygon(tri, kRed);
  EXPECT_EQ(Coverage(s), (Picture{"........", ".######.", ".#####..", ".####...", ".###....", ".##.....",
                                  ".#......", "........"}));
  // Even-odd: the centre of a pentagram is covered twice and stays empty.
  std::vector<Point> star;
  for (int k = 0; k < 5; ++k) {
    double t = -std::numbers::pi / 2 + k * 4 * std::numbers::pi / 5;
    star.push_back({20 + 18 * std::cos(t), 20 + 18 * std::sin(t)});
  }
  surface p = newSurface(40, 40, 0, 0, 1);
  p.FillPolygon(star, kRed);
  EXPECT_EQ(At(p, 20, 20)[3], 0);
  EXPECT_EQ(At(p, 20, 5)[3], 255);  // near the top tip
  surface none = newSurface(8, 8, 0, 0, 1);
  none.FillPolygon(std::span<const Point>(tri, 2), kRed);
  Point bad[] = {{1, 1}, {7, kNaN}, {1, 7}};
  none.FillPolygon(bad, kRed);
  EXPECT_EQ(Coverage(none), Coverage(newSurface(8, 8, 0, 0, 1)));
}

TEST(Surface, RoundRects) {
  surface s = newSurface(12, 10, 0, 0, 1);
  s.FillRoundRect(kRed, {1, 1, 10, 8}, 3);
  EXPECT_EQ(Coverage(s), (Picture{"............", "..########..", ".##########.", ".##########.", ".##########.",
                                  ".##########.", ".##########.", ".##########.", "..########..", "............"}));
  // Translucent pieces overlap and each is blended: a corner disc alone, then disc and bar.
  surface t = newSurface(12, 10, 0, 0, 1);
  t.FillRoundRect({0, 0, 0, 100}, {1, 1, 10, 8}, 3);
  EXPECT_EQ(At(t, 2, 1)[3], 100);
  EXPECT_EQ(At(t, 5, 1)[3], 100 + 155 * 100 / 255);
  // Border colour everywhere first, then the fill inset by the border width.
  surface b = newSurface(8, 6, 0, 0, 1);
  b.RoundRectBorder({0, 255, 0, 255}, {0, 0, 255, 255}, {0, 0, 8, 6}, 0, 1);
  EXPECT_EQ(At(b, 0, 0), (BGRA{255, 0, 0, 255}));
  EXPECT_EQ(At(b, 7, 5), (BGRA{255, 0, 0, 255}));
  EXPECT_EQ(At(b, 1, 1), (BGRA{0, 255, 0, 255}));
  EXPECT_EQ(At(b, 6, 4), (BGRA{0, 255, 0, 255}));
}

TEST(Surface, DrawMask) {
  const uint8_t mask[] = {128, 255, 0, 64};
  surface s = newSurface(4, 3, 0, 0, 1);
  s.DrawMask(mask, 2, 2, 1, 0, 1, {}, kRed);
  EXPECT_EQ(At(s, 1, 0), (BGRA{0, 0, 128, 128}));  // byte 128 in an opaque colour: alpha 128
  EXPECT_EQ(At(s, 2, 0), (BGRA{0, 0, 255, 255}));
  EXPECT_EQ(At(s, 1, 1), (BGRA{0, 0, 0, 0}));
  EXPECT_EQ(At(s, 2, 1), (BGRA{0, 0, 64, 64}));
  // Opacity and colour alpha multiply; a product below half a step draws nothing.
  surface o = newSurface(4, 3, 0, 0, 1);
  o.DrawMask(mask, 2, 2, 1, 0, 0.5, {}, {255, 0, 0, 128});
  EXPECT_EQ(At(o, 2, 0)[3], 64);
  o.DrawMask(mask, 2, 2, 1, 1, 0.001, {}, kRed);
  EXPECT_EQ(At(o, 2, 2)[3], 0);
  // At scale 2 one byte covers 2 × 2 device pixels; the clip cuts whole canvas squares.
  surface z = newSurface(6, 4, 0, 0, 2);
  z.DrawMask(mask, 2, 2, 1, 0, 1, {0, 0, 2, 9}, kRed);
  EXPECT_EQ(Coverage(z), (Picture{"..++..", "..++..", "......", "......"}));
  // Too short a mask, bad size or position: nothing.
  surface n = newSurface(4, 3, 0, 0, 1);
  n.DrawMask(std::span<const uint8_t>(mask, 3), 2, 2, 0, 0, 1, {}, kRed);
  n.DrawMask(mask, 0, 2, 0, 0, 1, {}, kRed);
  n.DrawMask(mask, 2, 2, kNaN, 0, 1, {}, kRed);
  EXPECT_EQ(Coverage(n), Coverage(newSurface(4, 3, 0, 0, 1)));
}

Image twoByTwo() {
  Image img = *Image::New(PixelFormat::RGBA, 2, 2);
  const uint8_t px[4][4] = {{10, 20, 30, 255}, {40, 50, 60, 255}, {50, 0, 0, 128}, {9, 9, 9, 0}};
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) img.Pix[size_t(i) * 4 + k] = px[i][k];
  return img;
}

TEST(Surface, DrawImageNearestSampling) {
  Image img = twoByTwo();
  surface s = newSurface(4, 4, 0, 0, 1);
  s.FillRect({0, 0, 200, 255}, {0, 0, 4, 4});
  s.DrawImage(&img, {0, 0, 4, 4}, {});
  // Each source pixel repeats twice in each direction; RGBA bytes become BGRA.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      BGRA want = y < 2 ? (x < 2 ? BGRA{30, 20, 10, 255} : BGRA{60, 50, 40, 255})
                        : (x < 2 ? BGRA{99, 0, 50, 255} : BGRA{200, 0, 0, 255});
      EXPECT_EQ(At(s, x, y), want) << x << "," << y;
    }
  // Clipped, at scale 2 with an origin.
  surface c = newSurface(8, 8, 10, 10, 2);
  c.DrawImage(&img, {10, 10, 2, 2}, {11, 10, 5, 1});
  EXPECT_EQ(At(c, 1, 0), (BGRA{0, 0, 0, 0}));
  EXPECT_EQ(At(c, 2, 0), (BGRA{60, 50, 40, 255}));
  EXPECT_EQ(At(c, 3, 1), (BGRA{60, 50, 40, 255}));
  EXPECT_EQ(At(c, 2, 2), (BGRA{0, 0, 0, 0}));
  // A destination larger than the surface and a flipped rectangle still sample from the image.
  surface f = newSurface(2, 2, 0, 0, 1);
  f.DrawImage(&img, {2, 2, -2, -2}, {});
  EXPECT_EQ(At(f, 1, 0), (BGRA{60, 50, 40, 255}));
  // Straight-alpha images are premultiplied through 16-bit values.
  Image n = *Image::New(PixelFormat::NRGBA, 1, 1);
  n.Pix[0] = 255, n.Pix[3] = 128;
  surface g = newSurface(1, 1, 0, 0, 1);
  g.DrawImage(&n, {0, 0, 1, 1}, {});
  EXPECT_EQ(At(g, 0, 0), (BGRA{0, 0, 128, 128}));
  // Nothing without an image, for an empty destination or a clip that misses it.
  surface e = newSurface(2, 2, 0, 0, 1);
  e.DrawImage(nullptr, {0, 0, 2, 2}, {});
  e.DrawImage(&img, {0, 0, 0, 2}, {});
  e.DrawImage(&img, {0, 0, 2, 2}, {5, 5, 1, 1});
  EXPECT_EQ(Coverage(e), Coverage(newSurface(2, 2, 0, 0, 1)));
}

TEST(Surface, ToRGBA) {
  surface s = newSurface(2, 1, 0, 0, 1);
  s.FillRect({10, 20, 30, 255}, {0, 0, 1, 1});
  s.FillRect({255, 0, 0, 128}, {1, 0, 1, 1});
  Image img = s.toRGBA();
  ASSERT_EQ(img.Width(), 2);
  EXPECT_EQ(img.Stride, 8);
  const uint8_t want[] = {10, 20, 30, 255, 128, 0, 0, 128};  // premultiplied, R and B swapped back
  for (int i = 0; i < 8; ++i) EXPECT_EQ(img.Pix[i], want[i]) << i;
}

}  // namespace
}  // namespace shotwin

namespace shotwin {
namespace {

TEST(Surface, DrawImageOneToOneRows) {
  // Row 0 all opaque (copied), row 1 with a translucent and a transparent pixel (blended).
  Image img = *Image::New(PixelFormat::RGBA, 3, 2);
  const uint8_t px[6][4] = {{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255},
                            {10, 20, 30, 255}, {50, 0, 0, 128}, {9, 9, 9, 0}};
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 4; ++k) img.Pix[size_t(i) * 4 + k] = px[i][k];
  surface s = newSurface(5, 2, -1, 0, 1);
  s.FillRect({0, 0, 200, 255}, {-1, 0, 5, 2});
  s.DrawImage(&img, {0, 0, 3, 2}, {});
  using testutil::BGRA;
  const BGRA want[2][5] = {
      {{200, 0, 0, 255}, {3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}, {200, 0, 0, 255}},
      {{200, 0, 0, 255}, {30, 20, 10, 255}, {99, 0, 50, 255}, {200, 0, 0, 255}, {200, 0, 0, 255}},
  };
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(testutil::At(s, x, y), want[y][x]) << x << "," << y;
}

}  // namespace
}  // namespace shotwin
