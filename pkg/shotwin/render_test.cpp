#include <gtest/gtest.h>

#include <cstring>

#include "pkg/shotwin/session.h"
#include "pkg/shotwin/session_fixture_test.h"

namespace shotwin {
namespace {

using testutil::SessionTest;
using Px = std::array<uint8_t, 4>;

const Px kDimGrey{54, 54, 54, 255};  // grey 100 under black at alpha 115
const Px kGrey{100, 100, 100, 255};
const Px kWhite{255, 255, 255, 255};

TEST(Render, FrameSize) {
  struct Case {
    Rect canvas;
    double scale;
    int64_t w, h;
  } cases[] = {
      {{0, 0, 10000, 8000}, 1, 8944, 7155},  // above 64,000,000 pixels: scale √0.8
      {{0, 0, 3200, 1080}, 1.5, 4800, 1620},
      {{0, 0, 100.5, 20.4}, 1, 101, 20},
      {{0, 0, 0.2, 0.2}, 2, 1, 1},
      {{0, 0, 10, 10}, -1, 10, 10},
  };
  for (const Case& c : cases) {
    FrameSize fs = frameSize(c.canvas, c.scale);
    EXPECT_EQ(fs.w, c.w) << c.canvas.W;
    EXPECT_EQ(fs.h, c.h) << c.canvas.W;
  }
  EXPECT_NEAR(frameSize({0, 0, 10000, 8000}, 1).scale, 0.894427, 1e-6);
  EXPECT_EQ(frameSize({0, 0, 0.2, 0.2}, 2).scale, 1);
}

TEST(Render, SizeLabel) {
  EXPECT_EQ(sizeLabel({0, 0, 99.5, 20.4}), "100 × 20");
  EXPECT_EQ(sizeLabel({0, 0, 1920, 1080}), "1920 × 1080");
}

TEST_F(SessionTest, RenderSelectionFrameHandlesAndTag) {
  auto s = make();
  drag(*s, {100, 100}, {300, 200});
  auto f = s->Render();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->W, 3200);
  ASSERT_EQ(f->H, 1080);
  EXPECT_EQ(f->Stride, 3200 * 4);
  struct Probe {
    int x, y;
    Px want;
    const char* what;
  } probes[] = {
      {50, 50, kDimGrey, "dimmed outside"},
      {150, 150, kGrey, "undimmed inside"},
      {150, 98, kDimGrey, "above the frame"},
      {150, 99, kWhite, "frame, outer half"},
      {150, 100, kWhite, "frame, inner half"},
      {150, 101, kGrey, "inside the frame"},
      {250, 199, kWhite, "bottom frame"},
      {100, 100, kWhite, "handle disc"},
      {96, 100, {81, 81, 81, 255}, "handle ring over the disc"},
      {110, 82, kWhite, "size tag text"},
      {102, 78, {25, 25, 25, 255}, "size tag background"},
      {2500, 500, {0, 109, 0, 255}, "display B dimmed"},
      {-1, 5, {0, 0, 0, 0}, "outside the frame"},
  };
  for (const Probe& p : probes) EXPECT_EQ(f->BGRAt(p.x, p.y), p.want) << p.what;
  // A selection touching the top of the canvas gets its tag inside, 6 below its top edge.
  s->SetSelection({100, 0, 200, 100});
  f = s->Render();
  EXPECT_EQ(f->BGRAt(110, 12), kWhite);
  EXPECT_EQ(f->BGRAt(110, 30), kGrey);
  // Without a text engine there are no tags; everything else is drawn.
  auto n = make("region", false);
  drag(*n, {100, 100}, {300, 200});
  auto g = n->Render();
  EXPECT_EQ(g->BGRAt(110, 82), kDimGrey);
  EXPECT_EQ(g->BGRAt(150, 99), kWhite);
}

TEST_F(SessionTest, RenderHover) {
  picker.answer = {{200, 200, 100, 50}, "Win", true};
  auto s = make();
  s->MouseMove(false, false, false, 1500, 700);
  auto f = s->Render();
  EXPECT_EQ(f->BGRAt(210, 210), (Px{85, 65, 51, 255}));   // hover fill over the dimmed desktop
  EXPECT_EQ(f->BGRAt(250, 198), (Px{255, 173, 89, 255}));  // its frame, around the rectangle grown by 1
  EXPECT_EQ(f->BGRAt(250, 197), kDimGrey);
  EXPECT_EQ(f->BGRAt(210, 184), kWhite);  // the title tag above
  // No hover once a selection exists.
  s->SetSelection({1000, 100, 100, 100});
  f = s->Render();
  EXPECT_EQ(f->BGRAt(210, 210), kDimGrey);
}

TEST_F(SessionTest, RenderToolbarMagnifierAndHint) {
  auto s = make();
  s->MouseMove(false, false, false, 500, 500);
  auto f = s->Render();
  // Magnifier box (524, 524, 118, 118) showing the pointer's surroundings eight times enlarged.
  EXPECT_EQ(f->BGRAt(530, 530), kGrey);
  EXPECT_EQ(f->BGRAt(583, 530), (Px{73, 73, 239, 255}));  // cross-hair
  EXPECT_EQ(f->BGRAt(530, 523), kWhite);                  // box frame
  EXPECT_EQ(f->BGRAt(534, 652), kWhite);                  // label tag below
  // The hint pill at the bottom of the display under the pointer.
  EXPECT_EQ(f->BGRAt(960, 1019), (Px{19, 19, 19, 255}));
  // A pointer outside every display but over the canvas shows no magnifier.
  s->MouseMove(false, false, false, 3100, 1050);
  f = s->Render();
  EXPECT_EQ(f->BGRAt(2965, 910), (Px{0, 109, 0, 255}));
  // Toolbar panel below the selection.
  s->SetSelection({100, 100, 600, 400});
  f = s->Render();
  EXPECT_EQ(f->BGRAt(540, 550), (Px{32, 32, 32, 255}));
  EXPECT_EQ(f->BGRAt(268, 532), (Px{250, 128, 41, 255}));  // the selected pointer tool
  EXPECT_EQ(f->BGRAt(300, 532), (Px{32, 32, 32, 255}));    // the rect tool, not selected
  // Without a text engine: no hint.
  auto n = make("region", false);
  EXPECT_EQ(n->Render()->BGRAt(960, 1019), kDimGrey);
}

TEST_F(SessionTest, RenderShapesPreviewAndCompletion) {
  picker.answer = {{100, 100, 200, 100}, "Editor", true};
  region.answer = testutil::SolidImage(2, 2, 255, 0, 0);
  auto s = make();
  s->MouseMove(false, false, false, 150, 150);
  click(*s, 150, 150);
  auto f = s->Render();
  EXPECT_EQ(f->BGRAt(150, 150), (Px{0, 0, 255, 255}));  // the window's own content
  // A rectangle drag shows its preview; the export holds only committed shapes.
  s->KeyDown('R', false, false, false);
  s->MouseDown(false, false, false, 120, 120);
  s->MouseDragged(200, 180);
  f = s->Render();
  EXPECT_EQ(f->BGRAt(121, 150), (Px{61, 51, 250, 255}));
  ImagePtr img = s->Export();
  EXPECT_EQ(img->Pix[img->Offset(21, 50)], 255);  // red completion, no preview
  EXPECT_EQ(img->Pix[img->Offset(21, 50) + 2], 0);
  s->MouseUp(false, false, false, 200, 180);
  img = s->Export();
  EXPECT_EQ(img->Pix[img->Offset(21, 50) + 2], 61);  // the committed rectangle
  // An open text entry is not drawn.
  s->KeyDown('T', false, false, false);
  click(*s, 250, 150);
  s->Char('W');
  f = s->Render();
  EXPECT_EQ(f->BGRAt(252, 152), (Px{0, 0, 255, 255}));
}

TEST_F(SessionTest, RenderIsRepeatableAndChangesNothing) {
  auto s = make();
  drag(*s, {100, 100}, {900, 700});
  s->KeyDown('H', false, false, false);
  drag(*s, {200, 200}, {600, 500});
  s->KeyDown('N', false, false, false);
  click(*s, 300, 300);
  s->MouseMove(false, false, false, 400, 400);
  auto a = s->Render();
  auto b = s->Render();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->Pix.size(), b->Pix.size());
  EXPECT_EQ(std::memcmp(a->Pix.data(), b->Pix.data(), a->Pix.size()), 0);
  EXPECT_EQ(s->Document().Len(), 2u);
  EXPECT_EQ(s->Selection(), (Rect{100, 100, 800, 600}));
  EXPECT_FALSE(s->Done().second);
  // A session whose render scale is 1.5 renders at that scale.
  auto hi = NewSession({1920, 0, 1280, 1024}, {shots[1]}, "screen", nullptr, nullptr, nullptr);
  auto f = hi->Render();
  EXPECT_EQ(f->W, 1920);
  EXPECT_EQ(f->H, 1536);
}

}  // namespace
}  // namespace shotwin
