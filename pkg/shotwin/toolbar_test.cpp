/*
 * Pins down the toolbar's geometry, hit-testing and painted pixels. Each test first gets a model
 * from ToolbarLayout, which settles the frame and then places the buttons in canvas coordinates;
 * Hit and toolbarDraw take that model as it stands. The expected numbers share a few distances: a
 * 460 by 84 panel, 6 units kept from the screen edge and 8 from the selection. A change to one of
 * them therefore shows up in several tables here.
 */
#include "pkg/shotwin/toolbar.h"

#include <gtest/gtest.h>

#include "pkg/shotwin/test_util.h"

namespace shotwin {
namespace {

using testutil::At;
using testutil::BGRA;

const Rect kScreen{0, 0, 1920, 1080};

// List order is part of the contract: nine tools, undo and redo, eight colours, three widths, five
// actions and the move handle make 28. The table samples the ends of the longer runs, which fixes
// the spacing: tools 0 and 8 at x 26 and 282 mean a step of 32, a 28-wide button plus a gap of 4.
TEST(Toolbar, ButtonLayout) {
  ToolbarModel m = ToolbarLayout(Point{0, 0}, {100, 100, 600, 400}, {0, 0, 1920, 1080});
  // The origin is clamped 6 inside the screen.
  EXPECT_EQ(m.Frame, (Rect{6, 6, 460, 84}));
  ASSERT_EQ(m.Buttons.size(), 28u);
  struct Case {
    size_t i;
    ButtonKind kind;
    int index;
    Rect rel;
  } cases[] = {
      {0, ButtonKind::Tool, 0, {26, 10, 28, 28}},    {8, ButtonKind::Tool, 0, {282, 10, 28, 28}},
      {9, ButtonKind::Undo, 0, {318, 10, 28, 28}},   {10, ButtonKind::Redo, 0, {350, 10, 28, 28}},
      {11, ButtonKind::Color, 0, {26, 46, 18, 28}},  {18, ButtonKind::Color, 7, {180, 46, 18, 28}},
      {19, ButtonKind::Width, 0, {206, 46, 24, 28}}, {21, ButtonKind::Width, 2, {262, 46, 24, 28}},
      {22, ButtonKind::Copy, 0, {294, 46, 28, 28}},  {26, ButtonKind::Done, 0, {422, 46, 28, 28}},
      {27, ButtonKind::MoveHandle, 0, {0, 0, 16, 84}},
  };
  for (const Case& c : cases) {
    const ToolbarButton& b = m.Buttons[c.i];
    EXPECT_EQ(b.Kind.Kind, c.kind) << c.i;
    EXPECT_EQ(b.Kind.Index, c.index) << c.i;
    EXPECT_EQ(b.Rect, c.rel.Offset(6, 6)) << c.i;
  }
  EXPECT_EQ(m.Buttons[8].Kind.Tool, ToolKind::Mosaic);
  EXPECT_EQ(m.Buttons[23].Kind.Kind, ButtonKind::Save);
  EXPECT_EQ(m.Buttons[24].Kind.Kind, ButtonKind::Pin);
  EXPECT_EQ(m.Buttons[25].Kind.Kind, ButtonKind::Cancel);
}

// Without an origin the panel's right edge meets the selection's: 600 + 800 - 460 = 940. It goes 8
// below if that fits, else inside the bottom, else above: a bottom of 1074 leaves no room below,
// so y is 1074 - 8 - 84 = 982. Clamping comes last, and the left and top margins win when the
// screen is too small, hence x 6 on the 300-wide screen.
TEST(Toolbar, Placement) {
  struct Case {
    const char* name;
    std::optional<Point> origin;
    Rect sel, screen;
    double x, y;
  } cases[] = {
      {"below, right edges aligned", {}, {600, 200, 800, 580}, kScreen, 940, 788},
      {"inside at the bottom", {}, {600, 200, 800, 874}, kScreen, 940, 982},
      {"inside the bottom of a full-screen selection", {}, {0, 0, 1920, 1080}, kScreen, 1454, 988},
      {"above a selection too low to hold it", {}, {600, 900, 800, 97}, kScreen, 940, 808},
      {"narrow at the left edge", {}, {0, 100, 200, 100}, kScreen, 6, 208},
      {"clamped at the bottom", Point{300, 1050}, {600, 0, 800, 90}, kScreen, 300, 990},
      {"clamped at the top", {}, {600, 20, 800, 80}, {0, 0, 1920, 1080}, 940, 108},
      {"above, clamped to the top", {}, {600, 50, 800, 60}, {0, 0, 1920, 150}, 940, 6},
      {"negative-x display", {}, {-1900, 100, 200, 100}, {-1920, 0, 1920, 1080}, -1914, 208},
      {"negative-x, right edge", {}, {-500, 100, 500, 100}, {-1920, 0, 1920, 1080}, -466, 208},
      {"moved by the user", Point{300, 400}, {0, 0, 10, 10}, kScreen, 300, 400},
      {"moved off the screen", Point{1800, -50}, {0, 0, 10, 10}, kScreen, 1454, 6},
      {"narrow screen", {}, {10, 10, 100, 100}, {0, 0, 300, 400}, 6, 118},
  };
  for (const Case& c : cases) {
    ToolbarModel m = ToolbarLayout(c.origin, c.sel, c.screen);
    EXPECT_EQ(m.Frame.X, c.x) << c.name;
    EXPECT_EQ(m.Frame.Y, c.y) << c.name;
    EXPECT_EQ(m.Buttons[0].Rect.X, c.x + 26) << c.name;
  }
}

// Rectangles are half-open: tool 0 spans x 126 to 154, so 153.9 hits and 154 misses. Being inside
// the frame is not enough, as (559, 183) near its corner shows.
TEST(Toolbar, Hit) {
  ToolbarModel m = ToolbarLayout(Point{100, 100}, {0, 0, 10, 10}, kScreen);
  struct Case {
    double x, y;
    std::optional<ButtonKind> kind;
    int index;
  } cases[] = {
      {126, 110, ButtonKind::Tool, 0}, {153.9, 137.9, ButtonKind::Tool, 0}, {154, 120, {}, 0},  // gap
      {157, 120, {}, 0},  // still the gap between tools 0 and 1
      {158, 120, ButtonKind::Tool, 1}, {105, 150, ButtonKind::MoveHandle, 0}, {150, 160, ButtonKind::Color, 1},
      {310, 150, ButtonKind::Width, 0}, {540, 160, ButtonKind::Done, 0}, {300, 141, {}, 0},  // between rows
      {559, 183, {}, 0},
  };
  for (const Case& c : cases) {
    auto hit = m.Hit(c.x, c.y);
    ASSERT_EQ(hit.has_value(), c.kind.has_value()) << c.x << "," << c.y;
    if (!hit) continue;
    EXPECT_EQ(hit->Kind, *c.kind) << c.x << "," << c.y;
    // A tool button keeps Index 0 and a colour button keeps Tool at Pointer, which is 0, so the
    // sum is the one number that matters for either kind.
    if (hit->Kind == ButtonKind::Color || hit->Kind == ButtonKind::Tool) {
      EXPECT_EQ(hit->Index + int(hit->Tool), c.index);
    }
  }
  EXPECT_EQ(ToolName(ToolKind::Highlighter), "highlighter");
  EXPECT_EQ(ToolName(ToolKind(42)), "unknown");
}

TEST(Toolbar, Drawing) {
  ToolbarModel m = ToolbarLayout(Point{6, 6}, {0, 0, 10, 10}, kScreen);
  auto draw = [&](bool canUndo) {
    surface s = newSurface(480, 100, 0, 0, 1);
    toolbarDraw(s, &m, ToolKind::Pointer, 2, 1, canUndo, true);
    return s;
  };
  surface off = draw(false), on = draw(true);
  // Border colour under the fill, each blended twice where the round rectangle's bars overlap.
  const BGRA panel{32, 32, 32, 254};
  EXPECT_EQ(At(off, 6 + 60, 6 + 16), panel);  // the rect tool button, not selected
  EXPECT_EQ(At(off, 6, 6 + 42), (BGRA{36, 36, 36, 36}));  // the 1-unit border
  EXPECT_EQ(At(off, 6 + 28, 6 + 17), (BGRA{250, 128, 41, 255}));  // the selected pointer tool
  // The undo arc: disabled icon colour at alpha 77 over the panel, else opaque.
  EXPECT_EQ(At(off, 6 + 326, 6 + 27), (BGRA{92, 92, 92, 254}));
  EXPECT_EQ(At(on, 6 + 326, 6 + 27), (BGRA{235, 235, 235, 255}));
  // The selected colour (index 2) has the selection fill, a white ring and its disc.
  Rect sw = m.Buttons[13].Rect;
  EXPECT_EQ(At(off, int(sw.MidX()), int(sw.MidY())), (BGRA{51, 217, 252, 255}));
  // The swatch button spans x 76 to 94 and its centre is 85, so this pixel at 95 shows the ring
  // reaching just past the button's own rectangle.
  EXPECT_EQ(At(off, int(sw.MidX()) + 10, int(sw.MidY())), (BGRA{255, 255, 255, 255}));
  surface none = newSurface(4, 4, 0, 0, 1);
  // A null model is accepted and leaves the surface transparent.
  toolbarDraw(none, nullptr, ToolKind::Pointer, 0, 0, false, false);
  EXPECT_EQ(At(none, 0, 0)[3], 0);
}

}  // namespace
}  // namespace shotwin
