/*
 * Checks loading from real files in a scratch folder: the error text of each failure, the scale
 * and pixel format of a good shot, and the choice of canvas. The last test feeds rectangles
 * straight to unionRect and needs no files.
 */
#include "cmd/snipwell/shots.h"

#include <gtest/gtest.h>

#include "pkg/sys/fs.h"
#include "pkg/sys/png_testing.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

class LoadShots : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"snipwell"};

  // A file in the scratch folder with the given content; returns its path.
  std::string file(std::string_view name, std::string_view content) {
    std::string p = tmp.dir + "/" + std::string(name);
    EXPECT_TRUE(sys::WriteFileAtomic(p, content));
    return p;
  }
  std::string missing() const { return tmp.dir + "/missing.png"; }
};

TEST_F(LoadShots, EachFailureGivesItsTextAndTheFirstEndsLoading) {
  ASSERT_FALSE(tmp.dir.empty());
  const std::string good = file("good.png", sys::testing::SolidPNG(4, 2, 1, 2, 3, 255));
  const std::string text = file("text.png", "not a picture");
  // The signature and the header chunk take 33 bytes, so 40 bytes keep a readable size but end
  // inside the next chunk.
  const std::string truncated = file("cut.png", sys::testing::SolidPNG(4, 2, 1, 2, 3, 255).substr(0, 40));
  // A header that claims 40000 × 40000 pixels: more than a frozen image may hold.
  std::string huge("\x89PNG\r\n\x1a\n", 8), ihdr;
  // 1.6 billion pixels exceed the limit of 2^30 (about 1.07 billion), while each side stays far
  // below 2^20. So it is the product that gets refused.
  sys::testing::PutBE32(ihdr, 40000);
  sys::testing::PutBE32(ihdr, 40000);
  // The length is given because the text contains zero bytes, which would otherwise end it early.
  ihdr += std::string("\x08\x06\0\0\0", 5);
  sys::testing::PutChunk(huge, "IHDR", ihdr);
  sys::testing::PutChunk(huge, "IDAT", "x");
  sys::testing::PutChunk(huge, "IEND", "");
  const std::string hugePath = file("huge.png", huge);

  struct Case {
    const char* name;
    std::vector<shotArg> args;
    std::string prefix;  // the error begins so
    bool whole;          // the error is exactly prefix
  };
  const shotwin::Rect ok{0, 0, 4, 2};
  // Where a case has two faults, the expected text shows which is found first: an unreadable file
  // before its bad rectangle, and the second shot before the third. The zero and negative sides
  // use a good file, so that the rectangle check is reached.
  const Case cases[] = {
      {"no shot", {}, "没有 --shot，没图可标注", true},
      {"missing file", {{ok, missing()}}, "读不到冻结图 " + missing() + ": ", false},
      {"a folder", {{ok, tmp.dir}}, "读不到冻结图 " + tmp.dir + ": ", false},
      {"empty path", {{ok, ""}}, "读不到冻结图 : ", false},
      {"not a PNG", {{ok, text}}, "冻结图不是合法 PNG（" + text + "）: ", false},
      {"cut short", {{ok, truncated}}, "冻结图不是合法 PNG（" + truncated + "）: ", false},
      {"too many pixels", {{ok, hugePath}}, "冻结图不是合法 PNG（" + hugePath + "）: ", false},
      {"zero width", {{{0, 0, 0, 2}, good}}, "冻结图矩形非法（" + good + "）", true},
      {"negative height", {{{0, 0, 4, -2}, good}}, "冻结图矩形非法（" + good + "）", true},
      {"zero width, unreadable file", {{{0, 0, 0, 2}, missing()}}, "读不到冻结图 " + missing() + ": ", false},
      {"second of two", {{ok, good}, {ok, text}, {{0, 0, 0, 0}, good}}, "冻结图不是合法 PNG（" + text + "）: ", false},
  };
  for (const Case& c : cases) {
    auto r = loadShots(c.args);
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string& msg = r.error().message;
    if (c.whole) {
      EXPECT_EQ(msg, c.prefix) << c.name;
    } else {
      // The part after the prefix comes from the layers below, so its wording is left open, but it
      // must not be empty.
      EXPECT_TRUE(msg.starts_with(c.prefix) && msg.size() > c.prefix.size()) << c.name << ": " << msg;
    }
  }
}

TEST_F(LoadShots, ScaleIsImagePixelsPerDesktopPixelAndPixelsKeepTheirStraightColour) {
  ASSERT_FALSE(tmp.dir.empty());
  const std::string wide = file("wide.png", sys::testing::SolidPNG(8, 4, 200, 100, 50, 128));
  // The same 8 pixel wide image is placed at two sizes: 8 / 4 gives scale 2, and 8 / 8 gives scale
  // 1.
  auto r = loadShots({{{10, 20, 4, 2}, wide}, {{14, 20, 8, 4}, wide}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->shots.size(), 2u);
  EXPECT_EQ(r->shots[0].Scale, 2);
  EXPECT_EQ(r->shots[1].Scale, 1);
  EXPECT_EQ(r->shots[0].Rect.X, 10);
  const shotwin::Image& img = *r->shots[0].Img;
  ASSERT_EQ(img.Width(), 8);
  ASSERT_EQ(img.Height(), 4);
  EXPECT_EQ(img.Format, shotwin::PixelFormat::NRGBA);
  // The last pixel is read, so a wrong stride or an unfilled row would show. At alpha 128 a
  // premultiplied red would be about 100 instead of 200.
  const size_t at = img.Offset(7, 3);
  EXPECT_EQ(img.Pix[at], 200);
  EXPECT_EQ(img.Pix[at + 1], 100);
  EXPECT_EQ(img.Pix[at + 2], 50);
  EXPECT_EQ(img.Pix[at + 3], 128);
}

TEST_F(LoadShots, CanvasIsTheGivenRectangleOnlyWhenBothSidesArePositive) {
  ASSERT_FALSE(tmp.dir.empty());
  const std::string png = file("a.png", sys::testing::SolidPNG(2, 1, 0, 0, 0, 255));
  options o;
  // The left screen has a negative origin. The union runs from -1920 to 2560, so it is 4480 wide,
  // and the taller screen gives the height of 1440. The tiny image serves both, since only the
  // rectangles count here.
  o.shots = {{{-1920, 0, 1920, 1080}, png}, {{0, 0, 2560, 1440}, png}};
  struct Case {
    shotwin::Rect canvas, want;
  };
  // One side that is zero or negative is enough to drop the given canvas, even when the other is
  // positive.
  const Case cases[] = {
      {{0, 0, 0, 0}, {-1920, 0, 4480, 1440}},
      {{0, 0, 0, 100}, {-1920, 0, 4480, 1440}},
      {{0, 0, 100, -1}, {-1920, 0, 4480, 1440}},
      {{5, 6, 7, 8}, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    o.canvas = c.canvas;
    auto scene = loadScene(o);
    ASSERT_TRUE(scene) << scene.error().message;
    EXPECT_EQ(scene->shots.size(), 2u);
    EXPECT_EQ(scene->canvas.X, c.want.X);
    EXPECT_EQ(scene->canvas.Y, c.want.Y);
    EXPECT_EQ(scene->canvas.W, c.want.W);
    EXPECT_EQ(scene->canvas.H, c.want.H);
  }
}

// The left edge comes from the second shot and the right edge from the first: -30 to 110 is 140.
// Vertically it is -50 to 25, which is 75. Taking the first shot's corner as the origin, or the
// largest shot as the whole, would fail.
TEST(UnionRect, SpansShotsInAnyOrderAndOverlap) {
  std::vector<shotwin::Shot> shots(3);
  shots[0].Rect = {100, -50, 10, 10};
  shots[1].Rect = {-30, 20, 50, 5};
  shots[2].Rect = {105, -45, 1, 1};  // inside the first
  const shotwin::Rect u = unionRect(shots);
  EXPECT_EQ(u.X, -30);
  EXPECT_EQ(u.Y, -50);
  EXPECT_EQ(u.W, 140);
  EXPECT_EQ(u.H, 75);
}

}  // namespace
}  // namespace snipwell
