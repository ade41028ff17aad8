/*
 * Checks the geometry with hand-worked numbers, mostly as tables of cases run through one call
 * each. The cases sit on the boundaries where callers would notice a change: half-open edges,
 * touching rectangles, negative extents, NaN and infinity. Expected handles are mostly plain
 * numbers from 0 to 7, so the tests also pin the clockwise numbering from the top left.
 */
#include "pkg/shotwin/geom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace shotwin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// EXPECT_DOUBLE_EQ allows 4 units in the last place and treats NaN as unequal to itself, so a
// rectangle with a NaN field can't be expected through this.
void ExpectRect(const Rect& got, const Rect& want) {
  EXPECT_DOUBLE_EQ(got.X, want.X);
  EXPECT_DOUBLE_EQ(got.Y, want.Y);
  EXPECT_DOUBLE_EQ(got.W, want.W);
  EXPECT_DOUBLE_EQ(got.H, want.H);
}

TEST(Geom, NormalizeAndExtents) {
  Rect r{10, 20, -4, -6};
  ExpectRect(r.Normalized(), {6, 14, 4, 6});
  EXPECT_EQ(r.MinX(), 6);
  EXPECT_EQ(r.MaxX(), 10);
  EXPECT_EQ(r.MinY(), 14);
  EXPECT_EQ(r.MaxY(), 20);
  EXPECT_EQ(r.MidX(), 8);
  EXPECT_EQ(r.MidY(), 17);
}

TEST(Geom, Empty) {
  struct Case {
    Rect r;
    bool empty;
  } cases[] = {
      {{0, 0, 1, 1}, false}, {{0, 0, -1, -1}, false}, {{0, 0, 0, 5}, true},
      {{0, 0, 5, 0}, true},  {{kNaN, 0, 5, 5}, true}, {{0, 0, kInf, 5}, true},
  };
  // A negative size isn't empty: -1 by -1 normalises to 1 by 1.
  for (const Case& c : cases) EXPECT_EQ(c.r.Empty(), c.empty) << c.r.X << " " << c.r.W << " " << c.r.H;
}

TEST(Geom, ContainsIsHalfOpen) {
  Rect r{10, 10, 20, 10};
  struct Case {
    Point p;
    bool in;
  } cases[] = {
      {{10, 10}, true},   {{29.999, 19.999}, true}, {{30, 15}, false}, {{15, 20}, false},
      {{9.999, 15}, false}, {{kNaN, 15}, false},    {{15, kInf}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Contains(c.p), c.in) << c.p.X << "," << c.p.Y;
  EXPECT_TRUE((Rect{30, 20, -20, -10}).Contains({10, 10}));  // negative extents normalised
  EXPECT_FALSE((Rect{kNaN, 0, 5, 5}).Contains({1, 1}));
}

TEST(Geom, InsetIntersectOffset) {
  ExpectRect(Rect{0, 0, 10, 6}.Inset(2), {2, 2, 6, 2});
  ExpectRect(Rect{0, 0, 10, 6}.Inset(4), {4, 4, 2, 0});  // never negative
  // Normalised to {0, 4, 10, 6} first, then grown by 1 on each side.
  ExpectRect(Rect{10, 10, -10, -6}.Inset(-1), {-1, 3, 12, 8});
  ExpectRect(Rect{0, 0, 10, 10}.Intersect({5, 5, 10, 10}), {5, 5, 5, 5});
  Rect disjoint = Rect{0, 0, 10, 10}.Intersect({20, 30, 5, 5});
  ExpectRect(disjoint, {20, 30, 0, 0});
  EXPECT_TRUE(disjoint.Empty());
  ExpectRect(Rect{0, 0, 10, 10}.Intersect({10, 0, 5, 5}), {10, 0, 0, 0});  // touching edges
  ExpectRect(Rect{1, 2, 3, 4}.Offset(-1, 1), {0, 3, 3, 4});
  ExpectRect(RectFrom({5, 1}, {2, 7}), {2, 1, 3, 6});
}

TEST(Geom, ClampRect) {
  Rect bounds{0, 0, 100, 80};
  struct Case {
    Rect r, want;
  } cases[] = {
      {{10, 10, 20, 20}, {10, 10, 20, 20}},
      {{-5, -7, 20, 20}, {0, 0, 20, 20}},
      {{90, 70, 20, 20}, {80, 60, 20, 20}},
      {{110, 90, -20, -20}, {80, 60, 20, 20}},  // normalised first
      {{50, 50, 150, 100}, {0, 0, 150, 100}},   // larger than bounds: top-left, size kept
  };
  for (const Case& c : cases) ExpectRect(ClampRect(c.r, bounds), c.want);
  // Unusable bounds clamp nothing, but the rectangle is still normalised: X = 5 - 2 = 3.
  ExpectRect(ClampRect({5, 5, -2, 3}, {kNaN, 0, 1, 1}), {3, 5, 2, 3});
}

TEST(Geom, HandleCentres) {
  Rect r{10, 20, 40, 30};
  Point want[] = {{10, 20}, {30, 20}, {50, 20}, {50, 35}, {50, 50}, {30, 50}, {10, 50}, {10, 35}};
  for (Handle h = 0; h < 8; ++h) {
    Point c = HandleCenter(h, r);
    EXPECT_EQ(c.X, want[h].X) << h;
    EXPECT_EQ(c.Y, want[h].Y) << h;
  }
  // A number outside 0..7 falls back to the top-left corner.
  EXPECT_EQ(HandleCenter(9, r).X, 10);
  ExpectRect(HandleRect(HandleRight, r), {45.5, 30.5, 9, 9});
}

TEST(Geom, HitHandle) {
  // Targets reach 6.5 from each centre, half-open: around 100 that takes in 93.5 and leaves out
  // 106.5.
  Rect r{100, 100, 200, 100};
  struct Case {
    Point p;
    std::optional<Handle> want;
  } cases[] = {
      {{100, 100}, 0},       {{93.5, 93.5}, 0},       {{93.4, 100}, std::nullopt}, {{106.49, 106.49}, 0},
      {{106.5, 100}, std::nullopt}, {{200, 100}, 1},  {{300, 150}, 3},             {{300, 200}, 4},
      {{100, 150}, 7},       {{150, 150}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(HitHandle(c.p, r), c.want) << c.p.X << "," << c.p.Y;
  // An empty rectangle has no handles, even at its own corner.
  EXPECT_EQ(HitHandle({100, 100}, {100, 100, 0, 10}), std::nullopt);
  // On a 2 × 2 rectangle every target overlaps the top-left one, which wins.
  Rect tiny{50, 50, 2, 2};
  // Steps of 0.5 are exact in binary, so the loop lands right on 56.5, the first value past the
  // top-left target.
  for (double x = 44; x < 58; x += 0.5)
    for (double y = 44; y < 58; y += 0.5) {
      auto h = HitHandle({x, y}, tiny);
      // 50 ± 6.5, the target of handle 0; points outside it aren't judged.
      if ((Rect{43.5, 43.5, 13, 13}).Contains({x, y})) {
        EXPECT_EQ(h, 0) << x << "," << y;
      }
    }
}

TEST(Geom, ResizeRect) {
  Rect r{10, 10, 20, 20};  // edges 10..30
  struct Case {
    Handle h;
    Point p;
    Rect want;
  } cases[] = {
      {0, {5, 6}, {5, 6, 25, 24}},     {1, {99, 0}, {10, 0, 20, 30}},  {2, {40, 0}, {10, 0, 30, 30}},
      {3, {40, 99}, {10, 10, 30, 20}}, {4, {35, 36}, {10, 10, 25, 26}}, {5, {0, 50}, {10, 10, 20, 40}},
      {6, {0, 50}, {0, 10, 30, 40}},   {7, {0, 50}, {0, 10, 30, 20}},
      {0, {40, 45}, {30, 30, 10, 15}},  // top-left dragged past bottom-right flips
      {3, {5, 0}, {5, 10, 5, 20}},
  };
  for (const Case& c : cases) ExpectRect(ResizeRect(c.h, r, c.p), c.want);
  // One NaN coordinate drops the whole move, and the result is the normalised rectangle.
  ExpectRect(ResizeRect(4, {30, 30, -20, -20}, {kNaN, 1}), {10, 10, 20, 20});
}

}  // namespace
}  // namespace shotwin
