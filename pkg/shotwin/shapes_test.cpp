#include "pkg/shotwin/shapes.h"

#include <gtest/gtest.h>

#include "pkg/shotwin/fake_text_test.h"
#include "pkg/shotwin/test_util.h"

namespace shotwin {
namespace {

using testutil::At;
using testutil::BGRA;
using testutil::Coverage;
using Picture = std::vector<std::string>;

constexpr Color kRed = Palette[0];

std::vector<std::pair<int, int>> painted(const surface& s) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      if (At(s, x, y)[3] != 0) out.push_back({x, y});
  return out;
}

TEST(Shapes, PaletteAndWidthsClamp) {
  EXPECT_EQ(paletteAt(-3), Palette[0]);
  EXPECT_EQ(paletteAt(7), (Color{26, 26, 26, 255}));
  EXPECT_EQ(paletteAt(99), Palette[7]);
  EXPECT_EQ(strokeWidthAt(1), 4);
  EXPECT_EQ(strokeWidthAt(-1), 2);
  EXPECT_EQ(strokeWidthAt(5), 8);
}

TEST(Shapes, SmoothPoints) {
  std::vector<Point> two{{0, 0}, {10, 0}};
  EXPECT_EQ(smoothPoints(two).size(), 2u);
  struct Case {
    std::vector<Point> in;
    size_t n;
    Point last;
  } cases[] = {
      {{{0, 0}, {10, 0}, {10, 10}}, 7, {10, 5}},             // odd: ends at the midpoint of the last two
      {{{0, 0}, {10, 0}, {10, 10}, {20, 10}}, 8, {20, 10}},  // even: ends at the last point
      {{{0, 0}, {6, 0}, {6, 6}, {0, 6}, {0, 12}}, 13, {0, 9}},
  };
  for (const Case& c : cases) {
    auto out = smoothPoints(c.in);
    ASSERT_EQ(out.size(), c.n);
    EXPECT_EQ(out.front().X, c.in.front().X);
    EXPECT_DOUBLE_EQ(out.back().X, c.last.X);
    EXPECT_DOUBLE_EQ(out.back().Y, c.last.Y);
  }
  // The first curve: start (0,0), control (10,0), end (10,5); t = 1/2 gives (7.5, 1.25).
  auto out = smoothPoints({{0, 0}, {10, 0}, {10, 10}});
  EXPECT_DOUBLE_EQ(out[3].X, 7.5);
  EXPECT_DOUBLE_EQ(out[3].Y, 1.25);
}

TEST(Shapes, StrokesPenAndHighlighter) {
  // Two points are drawn straight, with round stamps.
  surface a = newSurface(20, 12, 0, 0, 1), b = newSurface(20, 12, 0, 0, 1);
  drawStroke(a, {{3, 5}, {15, 7}}, kRed, false, 4);
  b.Line(true, kRed, {3, 5}, {15, 7}, 4);
  EXPECT_EQ(Coverage(a), Coverage(b));
  // One point is a dot of the width.
  surface d = newSurface(12, 12, 0, 0, 1), e = newSurface(12, 12, 0, 0, 1);
  drawStroke(d, {{6, 6}}, kRed, false, 4);
  e.FillEllipse(kRed, {6, 6}, 2, 2);
  EXPECT_EQ(Coverage(d), Coverage(e));
  // The highlighter: four times as wide, square stamps, alpha trunc(0.38 × 255) = 96, blended once.
  surface h = newSurface(30, 30, 0, 0, 1);
  drawStroke(h, {{5, 5}, {25, 25}, {25, 5}, {5, 25}}, kRed, true, 2);
  for (auto [x, y] : painted(h)) ASSERT_EQ(At(h, x, y)[3], 96) << x << "," << y;
  surface sq = newSurface(30, 30, 0, 0, 1);
  drawStroke(sq, {{10, 15}, {20, 15}}, kRed, true, 1);  // width 4: rows 13..16, columns 8..21
  EXPECT_EQ(painted(sq).front(), (std::pair<int, int>{8, 13}));
  EXPECT_EQ(painted(sq).back(), (std::pair<int, int>{21, 16}));
  surface none = newSurface(4, 4, 0, 0, 1);
  drawStroke(none, {}, kRed, false, 2);
  EXPECT_TRUE(painted(none).empty());
}

TEST(Shapes, ArrowHead) {
  // Width 8, long: head 36 long (x 74..110) and 30.24 wide (rows 35..64 at its base).
  surface s = newSurface(130, 100, 0, 0, 1);
  drawArrow(s, {10, 50}, {110, 50}, kRed, 8);
  std::vector<int> rows;
  for (int y = 0; y < 100; ++y)
    if (At(s, 74, y)[3]) rows.push_back(y);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), 35);
  EXPECT_EQ(rows.back(), 64);
  EXPECT_EQ(At(s, 108, 50)[3], 255);
  EXPECT_EQ(At(s, 109, 50)[3], 0);
  EXPECT_EQ(At(s, 73, 45)[3], 0);  // the shaft is 8 wide: rows 46..53
  EXPECT_EQ(At(s, 73, 46)[3], 255);
  // Short: the head is 0.7 of the length (x 13..20).
  surface t = newSurface(30, 20, 0, 0, 1);
  drawArrow(t, {10, 10}, {20, 10}, kRed, 4);
  EXPECT_EQ(At(t, 13, 7)[3], 255);
  EXPECT_EQ(At(t, 12, 7)[3], 0);
  EXPECT_EQ(At(t, 13, 6)[3], 0);
  // Shorter than 0.5: nothing.
  surface u = newSurface(30, 20, 0, 0, 1);
  drawArrow(u, {10, 10}, {10.4, 10}, kRed, 4);
  EXPECT_TRUE(painted(u).empty());
}

TEST(Shapes, SevenSegmentDigits) {
  surface one = newSurface(4, 13, 0, 0, 1);
  drawDigit(one, 1, kRed, 0, 0, 4, 13);
  EXPECT_EQ(Coverage(one), (Picture{"....", "....", "..##", "..##", "..##", "..##", "....", "..##", "..##",
                                    "..##", "..##", "....", "...."}));
  surface eight = newSurface(6, 13, 0, 0, 1);
  drawDigit(eight, 8, kRed, 0, 0, 6, 13);
  EXPECT_EQ(Coverage(eight), (Picture{"..##..", "..##..", "##..##", "##..##", "##..##", "######", "..##..",
                                      "######", "##..##", "##..##", "##..##", "..##..", "..##.."}));
  surface bad = newSurface(4, 13, 0, 0, 1);
  drawDigit(bad, 10, kRed, 0, 0, 4, 13);
  drawDigit(bad, 3, kRed, 0, 0, 0, 13);
  EXPECT_TRUE(painted(bad).empty());
  // Several glyphs are centred as a group; a negative value shows its absolute value.
  surface ten = newSurface(100, 100, 0, 0, 1);
  drawInt(ten, 10, kRed, {50, 50}, 20);
  int minX = 100, maxX = -1;
  for (auto [x, y] : painted(ten)) minX = std::min(minX, x), maxX = std::max(maxX, x);
  EXPECT_EQ(minX, 44);
  EXPECT_EQ(maxX, 62);
  surface pos = newSurface(60, 60, 0, 0, 1), neg = newSurface(60, 60, 0, 0, 1);
  drawInt(pos, 7, kRed, {30, 30}, 20);
  drawInt(neg, -7, kRed, {30, 30}, 20);
  EXPECT_EQ(Coverage(pos), Coverage(neg));
  surface big = newSurface(4, 4, 0, 0, 1);
  drawInt(big, INT64_MIN, kRed, {2, 2}, 2);  // no overflow
}

TEST(Shapes, NumberMarker) {
  struct Case {
    Color marker;
    BGRA digit;
  } cases[] = {
      {Palette[0], {255, 255, 255, 255}},
      {Palette[6], {26, 26, 26, 255}},  // a white marker gets dark digits
  };
  for (const Case& c : cases) {
    surface s = newSurface(60, 60, 0, 0, 1);
    drawNumberShape(s, 1, c.marker, {30, 30}, 14);
    EXPECT_EQ(At(s, 33, 25), c.digit);
    EXPECT_EQ(At(s, 20, 30), (BGRA{c.marker.B, c.marker.G, c.marker.R, 255}));
    EXPECT_EQ(At(s, 15, 30), (BGRA{255, 255, 255, 255}));  // the ring of radius r + 2
    EXPECT_EQ(At(s, 13, 30)[3], 0);
  }
  surface d = newSurface(60, 60, 0, 0, 1), e = newSurface(60, 60, 0, 0, 1);
  drawNumberShape(d, 3, kRed, {30, 30}, -1);  // bad radius becomes 14
  drawNumberShape(e, 3, kRed, {30, 30}, 14);
  EXPECT_EQ(Coverage(d), Coverage(e));
}

TEST(Shapes, TextWithHalo) {
  testutil::FakeText te;
  surface s = newSurface(12, 30, 0, 0, 1);
  Shape t;
  t.Kind = ShapeKind::Text, t.Origin = {5, 5}, t.Text = "W", t.Color = kRed, t.Size = 4;
  drawShape(s, nullptr, &te, t);  // mask 2 × 4 at (5, 5)
  const BGRA halo{0, 0, 0, 140};
  EXPECT_EQ(At(s, 4, 5), halo);
  EXPECT_EQ(At(s, 7, 6), halo);
  EXPECT_EQ(At(s, 5, 4), halo);
  EXPECT_EQ(At(s, 6, 9), halo);
  EXPECT_EQ(At(s, 5, 5), (BGRA{61, 51, 250, 255}));
  EXPECT_EQ(At(s, 6, 8), (BGRA{61, 51, 250, 255}));
  EXPECT_EQ(At(s, 4, 4)[3], 0);
  // Without an engine, with empty text or a mask of zero size: nothing.
  surface n = newSurface(12, 30, 0, 0, 1);
  drawShape(n, nullptr, nullptr, t);
  t.Text.clear();
  drawShape(n, nullptr, &te, t);
  t.Text = "W";
  t.Size = 1;  // the fake gives a 0 × 1 mask
  drawShape(n, nullptr, &te, t);
  EXPECT_TRUE(painted(n).empty());
  // A bad size becomes 20.
  surface z = newSurface(40, 40, 0, 0, 1);
  t.Size = -3;
  drawShape(z, nullptr, &te, t);
  EXPECT_EQ(At(z, 14, 24)[3], 255);
  EXPECT_EQ(At(z, 15, 24)[3], 140);
  EXPECT_EQ(At(z, 14, 25)[3], 140);
  EXPECT_EQ(At(z, 15, 25)[3], 0);
}

Shape boxShape(ShapeKind k, Rect r, double width) {
  Shape s;
  s.Kind = k, s.Rect = r, s.Color = kRed, s.Width = width;
  return s;
}

TEST(Shapes, RectAndEllipseShapes) {
  surface r = newSurface(8, 7, 0, 0, 1);
  drawShape(r, nullptr, nullptr, boxShape(ShapeKind::Rect, {7, 6, -6, -5}, 2));
  EXPECT_EQ(Coverage(r), (Picture{"........", ".######.", ".######.", ".##..##.", ".######.", ".######.",
                                  "........"}));
  surface e = newSurface(10, 10, 0, 0, 1), f = newSurface(10, 10, 0, 0, 1);
  drawShape(e, nullptr, nullptr, boxShape(ShapeKind::Ellipse, {9, 9, -8, -8}, 2));
  f.StrokeEllipse(kRed, {5, 5}, 4, 4, 2);
  EXPECT_EQ(Coverage(e), Coverage(f));
  surface z = newSurface(10, 10, 0, 0, 1);  // zero-size shapes draw nothing
  drawShape(z, nullptr, nullptr, boxShape(ShapeKind::Rect, {5, 5, 0, 0}, 2));
  drawShape(z, nullptr, nullptr, boxShape(ShapeKind::Ellipse, {5, 5, 0, 0}, 2));
  Shape arrow = boxShape(ShapeKind::Arrow, {}, 2);
  arrow.From = arrow.To = {5, 5};
  drawShape(z, nullptr, nullptr, arrow);
  drawShape(z, nullptr, nullptr, boxShape(ShapeKind::Mosaic, {5, 5, 0, 0}, 0));
  EXPECT_TRUE(painted(z).empty());
}

// A 48 × 24 image whose pixel (x, y) holds R = x, G = y.
ImagePtr gradient() {
  auto img = std::make_shared<Image>(*Image::New(PixelFormat::RGBA, 48, 24));
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 48; ++x) {
      uint8_t* p = img->Pix.data() + img->Offset(x, y);
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7, p[3] = 255;
    }
  return img;
}

TEST(Shapes, Mosaic) {
  // Without a model the rectangle is grey.
  surface g = newSurface(4, 4, 0, 0, 1);
  drawMosaic(g, nullptr, {1, 1, 2, 2});
  EXPECT_EQ(At(g, 1, 1), (BGRA{80, 80, 80, 230}));
  EXPECT_EQ(At(g, 0, 0)[3], 0);

  canvasModel m({0, 0, 48, 24}, {Shot{{0, 0, 48, 24}, 1, gradient()}});
  const Image* pix = m.pixelated();
  ASSERT_NE(pix, nullptr);
  ASSERT_EQ(pix->Width(), 4);
  ASSERT_EQ(pix->Height(), 2);
  // Each 12 × 12 cell takes the pixel nearest its centre.
  auto cell = [&](int x, int y) { return std::pair<int, int>{pix->Pix[pix->Offset(x, y)], pix->Pix[pix->Offset(x, y) + 1]}; };
  EXPECT_EQ(cell(0, 0), (std::pair<int, int>{6, 6}));
  EXPECT_EQ(cell(3, 1), (std::pair<int, int>{42, 18}));
  // Cells stay aligned to the canvas wherever the shape lies.
  surface s = newSurface(48, 24, 0, 0, 1);
  drawMosaic(s, &m, {14, 2, 20, 4});
  EXPECT_EQ(At(s, 14, 2), (BGRA{7, 6, 18, 255}));
  EXPECT_EQ(At(s, 24, 5), (BGRA{7, 6, 30, 255}));
  EXPECT_EQ(At(s, 13, 2)[3], 0);
  EXPECT_EQ(At(s, 34, 2)[3], 0);

  // A side that divides to 8000 cells cannot be built: mosaics are grey.
  canvasModel wide({0, 0, 95994, 12}, {});
  EXPECT_EQ(wide.pixelated(), nullptr);
  EXPECT_TRUE(wide.tried);
  canvasModel fits({0, 0, 95993, 12}, {});
  ASSERT_NE(fits.pixelated(), nullptr);
  EXPECT_EQ(fits.pixelated()->Width(), 7999);
  EXPECT_EQ(fits.pixelated()->Pix[3], 255);  // opaque black where no shot lies
}

TEST(Shapes, CanvasModelLookups) {
  canvasModel none({0, 0, 10, 10}, {});
  EXPECT_EQ(none.shotContaining(5, 5), nullptr);
  EXPECT_EQ(none.scaleAt(5, 5), 1);
  canvasModel m({-1920, 0, 3840, 1080}, {Shot{{0, 0, 1920, 1080}, 1.5, nullptr},
                                         Shot{{-1920, 1080, 1920, -1080}, -2, nullptr}});
  EXPECT_EQ(m.shotContaining(-5, 5), &m.shots[1]);  // normalised for the test
  EXPECT_EQ(m.shotContaining(-5, 5)->Rect.H, -1080);  // returned as stored
  EXPECT_EQ(m.shotContaining(5000, 5), &m.shots[0]);   // outside every display: the first
  EXPECT_EQ(m.scaleAt(5000, 5), 1.5);
  EXPECT_EQ(m.scaleAt(-5, 5), 1);  // a bad scale is 1
}

TEST(Shapes, DimmedBackgroundCache) {
  auto white = std::make_shared<Image>(*Image::New(PixelFormat::RGBA, 2, 2));
  for (size_t i = 0; i < white->Pix.size(); ++i) white->Pix[i] = 255;
  canvasModel m({0, 0, 8, 4}, {Shot{{0, 0, 4, 4}, 1, white}});
  const Bytes* bg = m.background(8, 4, 1);
  ASSERT_NE(bg, nullptr);
  ASSERT_EQ(bg->size(), 8u * 4 * 4);
  const uint8_t* p = bg->data();
  EXPECT_EQ(p[0], 140);  // white under black at alpha 115
  EXPECT_EQ(p[3], 255);
  EXPECT_EQ(p[4 * 5 + 0], 0);  // no shot: the dimming alone
  EXPECT_EQ(p[4 * 5 + 3], 115);
  EXPECT_EQ(m.background(8, 4, 1), bg);  // cached
  const Bytes* half = m.background(4, 2, 0.5);
  ASSERT_NE(half, nullptr);
  EXPECT_EQ(half->size(), 4u * 2 * 4);
  EXPECT_EQ(m.background(0, 2, 0.5), nullptr);
  EXPECT_EQ(m.background(0, 2, 0.5), nullptr);
}

}  // namespace
}  // namespace shotwin
