// Frames and exports of whole scenes keep their exact bytes: each scene's digest was taken from
// the plain per-pixel loops that drew every frame before frames reused their memory and rows
// were blended in vector-sized steps. A changed digest means a changed pixel.
#include <gtest/gtest.h>

#include <cstring>

#include "pkg/shotwin/session.h"
#include "pkg/shotwin/session_fixture_test.h"

namespace shotwin {
namespace {

using testutil::SessionTest;

struct rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  int below(int n) { return int((uint64_t(next() >> 8) * uint64_t(n)) >> 24); }
};

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint64_t digest(const Frame& f) {
  int dims[3] = {f.W, f.H, f.Stride};
  uint64_t h = fnv(0xcbf29ce484222325ull, reinterpret_cast<const uint8_t*>(dims), sizeof dims);
  return fnv(h, f.Pix.data(), f.Pix.size());
}

uint64_t digest(const ImagePtr& img) {
  if (!img) return 0;
  int dims[3] = {img->Width(), img->Height(), img->Stride};
  uint64_t h = fnv(0xcbf29ce484222325ull, reinterpret_cast<const uint8_t*>(dims), sizeof dims);
  return fnv(h, img->Pix.data(), img->Pix.size());
}

// Premultiplied noise; a row in four is opaque (the copy path), the rest mix alphas 0, 255 and between.
ImagePtr noise(int w, int h, uint32_t seed) {
  auto img = std::make_shared<Image>(*Image::New(PixelFormat::RGBA, w, h));
  rng r{seed};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img->Pix.data() + img->Offset(x, y);
      uint32_t v = r.next();
      unsigned a = y % 4 == 0 ? 255 : (v >> 30 == 0 ? 0 : (v >> 30 == 1 ? 255 : (v >> 8) & 255));
      p[0] = uint8_t(((v >> 24) & 255) * a / 255), p[1] = uint8_t(((v >> 16) & 255) * a / 255);
      p[2] = uint8_t((v & 255) * a / 255), p[3] = uint8_t(a);
    }
  }
  return img;
}

class FramesTest : public SessionTest {
 protected:
  void SetUp() override {
    // Display A at one image pixel per canvas unit, display B at 1.5 (one per device pixel at
    // its own scale).
    shots = {Shot{{0, 0, 1920, 1080}, 1, noise(1920, 1080, 1)}, Shot{{1920, 0, 1280, 1024}, 1.5, noise(1920, 1536, 2)}};
  }
  // The canvas's middle on a display at 1.5: frames are drawn at that scale.
  void hidpi() {
    shots = {Shot{{0, 0, 1920, 1080}, 1.5, noise(2880, 1620, 3)}, Shot{{1920, 0, 1280, 1024}, 1, noise(1280, 1024, 4)}};
  }
  // Every tool once, from a, in steps; the text tool types a word.
  void annotate(Session& s, rng& r, Point lo, Point hi) {
    const char tools[] = {'R', 'O', 'A', 'B', 'H', 'M', 'N', 'T', 'N', 'R'};
    for (char t : tools) {
      s.KeyDown(t, false, false, false);
      s.KeyDown('1' + r.below(8), false, false, false);
      s.Wheel(r.below(5) - 2, lo.X, lo.Y);
      Point a{lo.X + r.below(int(hi.X - lo.X)) + 0.25 * r.below(4), lo.Y + r.below(int(hi.Y - lo.Y))};
      Point b{a.X + r.below(500) - 250 + 0.5, a.Y + r.below(300) - 150};
      if (t == 'T') {
        click(s, a.X, a.Y);
        for (const char* p = "Aq"; *p; ++p) s.Char(uint32_t(*p));
        if (s.Typing()) s.KeyDown(VkReturn, false, false, false);  // Return alone would finish
        continue;
      }
      drag(s, a, b);
    }
  }
};

struct want {
  uint64_t frame, exp;
};

void expectScene(Session& s, want w, const char* name) {
  auto f = s.Render();
  ASSERT_TRUE(f) << name;
  EXPECT_EQ(digest(*f), w.frame) << name << ": frame 0x" << std::hex << digest(*f);
  ImagePtr e = s.Export();
  EXPECT_EQ(digest(e), w.exp) << name << ": export 0x" << std::hex << digest(e);
}

TEST_F(FramesTest, HoverWithoutSelectionIsTheSameFrameAsBefore) {
  picker.answer = {{-10, 500, 700, 700}, "Editor", true};  // past the canvas's left edge
  auto s = make();
  s->MouseMove(false, false, false, 300, 900);
  expectScene(*s, {0x1deeb30988685037, 0xe49d394f646822f0}, "hover");
}

TEST_F(FramesTest, ScenesAreTheSameFramesAndExportsAsBefore) {
  struct Case {
    const char* name;
    Point a, b;      // the selection's drag
    Point pointer;   // where the pointer rests (its display sets the frame's scale)
    bool completion; // the host completes the region with a half-transparent image
    bool hidpi;
    want w;
  } cases[] = {
      {"inside display A", {101, 77}, {1333, 901}, {700, 500}, false, false, {0x919fdf738a339528, 0x24b741012c19f54d}},
      {"across both displays, pointer on B", {1500, 100}, {2601, 1001}, {2500, 600}, false, false, {0xf6f09474ee54f05b, 0x2a947f83047709c0}},
      {"the whole canvas, edge to edge", {0, 0}, {3200, 1080}, {3199, 1079}, false, false, {0x5de73d976ef12d36, 0xbe9bb22259f323e2}},
      {"past the edges, with a completion", {-50, -40}, {1207, 800}, {10, 10}, true, false, {0xd78211ae66d4077e, 0xf1f73ddf862cd858}},
      {"odd sizes on display B", {1921, 3}, {2222.5, 333.5}, {2100, 200}, false, false, {0x10e92aea7942f8ef, 0x9a5593bfe1f84208}},
      // From here on the frames are drawn at 1.5 device pixels per canvas unit.
      {"at 1.5, inside display A", {33, 21}, {1111, 777}, {500, 300}, false, true, {0x5734d762d025c4bd, 0x0236a68630e0b350}},
      {"at 1.5, across both displays", {1801, 101}, {2555, 801}, {2000, 500}, true, true, {0x18b5340740733831, 0xc059b53fbe7902da}},
  };
  uint32_t seed = 7;
  for (const Case& c : cases) {
    if (c.hidpi) hidpi();
    if (c.completion) region.answer = noise(333, 517, 9);
    auto s = make();
    drag(*s, c.a, c.b);
    rng r{seed++};
    Point lo{std::min(c.a.X, c.b.X), std::min(c.a.Y, c.b.Y)}, hi{std::max(c.a.X, c.b.X), std::max(c.a.Y, c.b.Y)};
    annotate(*s, r, lo, hi);
    ASSERT_FALSE(s->Done().second) << c.name;
    EXPECT_GE(s->Document().Len(), 5u) << c.name;
    s->MouseMove(false, false, false, c.pointer.X, c.pointer.Y);
    expectScene(*s, c.w, c.name);
    region.answer = nullptr;
  }
}

TEST_F(FramesTest, RandomSelectionsAndShapesAreTheSameAsBefore) {
  const want wants[] = {
      {0xf49db628e762a3f0, 0x10fa2e3050e8b51f},
      {0x53d72264410cc14b, 0x684ee97ce8d9aa4d},
      {0xba7e229bc7ddacf5, 0xb06327458cbe059b},
      {0x81129836f7695e0d, 0x89a09d3f862bb77b},
      {0x1993e74bfeeb4a53, 0x1598c017ce8ae8fc},
      {0x48edd8a03d1c7ee8, 0xac4f37a8fa3109a4},
  };
  rng r{2024};
  for (const want& w : wants) {
    auto s = make();
    Point a{double(r.below(3300) - 50), double(r.below(1180) - 50)};
    Point b{double(r.below(3300) - 50) + 0.5, double(r.below(1180) - 50) + 0.25};
    drag(*s, a, b);
    annotate(*s, r, {std::min(a.X, b.X), std::min(a.Y, b.Y)}, {std::max(a.X, b.X), std::max(a.Y, b.Y)});
    ASSERT_FALSE(s->Done().second);
    EXPECT_GE(s->Document().Len(), 5u);
    s->MouseMove(false, false, false, r.below(3200), r.below(1080));
    expectScene(*s, w, "random");
  }
}

// Displays meeting inside a pixel: the left one covers the pixel at the selection's left edge
// without reaching into the selection, so the frame cannot take the selection from the lit
// background and draws it shot by shot.
TEST_F(FramesTest, ASelectionEdgeInsideAPixelSharedByTwoDisplaysIsTheSameAsBefore) {
  shots = {Shot{{0, 0, 1000.5, 1080}, 1, noise(1000, 1080, 5)}, Shot{{1000.5, 0, 2199.5, 1080}, 1, noise(2200, 1080, 6)}};
  auto s = make();
  drag(*s, {1000.7, 100}, {2000, 900});
  s->MouseMove(false, false, false, 1500, 500);
  expectScene(*s, {0x6a5e6c19b208fc1b, 0xd71c965f050be6d5}, "edge inside a pixel");
}

// The host owns a frame and may write into it; the next frame must not show it.
TEST_F(FramesTest, AFrameWrittenByTheHostDoesNotShowInTheNext) {
  auto s = make();
  drag(*s, {100, 100}, {900, 700});
  s->MouseMove(false, false, false, 400, 400);
  auto first = s->Render();
  ASSERT_TRUE(first);
  const uint64_t want = digest(*first);
  auto kept = s->Render();  // two frames alive at once
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->Pix.data(), first->Pix.data());
  std::memset(first->Pix.data(), 0xA5, first->Pix.size());
  first.reset();
  auto next = s->Render();
  ASSERT_TRUE(next);
  EXPECT_EQ(digest(*next), want);
  EXPECT_EQ(digest(*kept), want);
  ImagePtr e1 = s->Export();
  ASSERT_TRUE(e1);
  const uint64_t wantExport = digest(e1);
  e1.reset();
  EXPECT_EQ(digest(s->Export()), wantExport);
}

}  // namespace
}  // namespace shotwin
