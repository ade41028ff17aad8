/*
 * Tests the pixel conversion on small buffers everywhere and the capture itself by platform. On
 * Windows an empty desktop must be refused as black, and a window of known colour, drawn by a
 * helper process, must appear at its desktop position in the decoded PNG. Elsewhere the capture
 * must fail with the text for an empty virtual screen.
 */
#include "pkg/shotcap/shotcap.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/shotcap/internal.h"
#include "pkg/shotcap/texts.h"
#include "pkg/sys/png.h"
#ifdef _WIN32
#include "pkg/sys/path.h"
#include "pkg/sys/process.h"
#include "pkg/sys/testdata/procfake.h"
#include "pkg/sys/testing.h"
#endif

namespace {

TEST(Conversion, SwapsToRGBAndCountsOnlyPixelsAboveBlack) {
  const struct {
    const char* name;
    uint8_t b, g, r;  // one odd pixel amid (8, 8, 8)
    uint64_t lit;
  } cases[] = {
      {"all (8, 8, 8)", 8, 8, 8, 0},
      {"red 9", 0, 0, 9, 1},
      {"bits of 8 and 1 together", 8, 1, 0, 1},
      {"white", 255, 255, 255, 1},
  };
  for (const auto& c : cases) {
    // Every background byte is 8, the highest value that still counts as black, so only the odd
    // pixel can add to the count.
    std::vector<uint8_t> section(4 * 6, 8), rgb(3 * 6, 0);
    // Pixel 3 starts at byte 12 here and at byte 9 in the RGB output. The 77 in the reserved byte
    // must not make the pixel lit.
    section[4 * 3 + 0] = c.b, section[4 * 3 + 1] = c.g, section[4 * 3 + 2] = c.r, section[4 * 3 + 3] = 77;
    EXPECT_EQ(shotcap::convertBGRXToRGB(section.data(), 6, rgb.data()), c.lit) << c.name;
    EXPECT_EQ(rgb[9], c.r) << c.name;
    EXPECT_EQ(rgb[10], c.g) << c.name;
    EXPECT_EQ(rgb[11], c.b) << c.name;
  }
}

#ifdef _WIN32
// Under Wine with the test run's Xvfb display: nothing else draws there while the capture runs.
TEST(Capture, AnEmptyDesktopIsRefusedAsBlack) {
  auto got = shotcap::Capture();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, shotcap::texts::kAllBlack);
}

TEST(Capture, AWindowOfAKnownColourIsWhereItIs) {
  sys::testing::ScratchDir tmp;
  const std::string ready = sys::path::Join(tmp.dir, "ready.txt");
  const int x = 1500, y = 800, w = 300, h = 200;
  sys::ProcessSpec spec;
  spec.argv = {BuiltProgramPath(ZUM_COLORWIN), std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h),
               "3366cc", ready};
  auto win = sys::Process::Start(spec);
  ASSERT_TRUE(win) << win.error().message;
  // Declared once the start is known to have worked, it ends the helper on every way out,
  // including an ASSERT that returns early.
  struct Ender {
    sys::Process& p;
    ~Ender() {
      (void)p.Kill();
      (void)p.Wait();
    }
  } ender{**win};
  // The capture must wait until the window reports itself shown, or it could freeze the desktop
  // before the colour is there.
  ASSERT_TRUE(WaitForText(ready, "ready", std::chrono::seconds(60))) << "the colour window never showed";

  auto got = shotcap::Capture();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  const auto& shot = (*got)[0];
  EXPECT_EQ(shot.Scale, 1);
  // The frozen area must reach the window's right and lower edges, 1800 and 1000, or the samples
  // below would lie outside the image.
  EXPECT_GE(shot.X + shot.W, x + w);
  EXPECT_GE(shot.Y + shot.H, y + h);
  ASSERT_GT(shot.PNG.size(), 26u);
  // Byte 25 is the colour type in IHDR: 8 bytes of signature, 8 of chunk length and type, 8 of
  // width and height, 1 of bit depth come before it.
  EXPECT_EQ(uint8_t(shot.PNG[25]), 2) << "RGB without alpha";
  auto img = sys::DecodePNG(shot.PNG, 1 << 15);
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->width, int(shot.W));
  ASSERT_EQ(img->height, int(shot.H));
  // Samples the middle and two opposite corners, slightly inside the edges: (1502, 802), (1650,
  // 900) and (1797, 997).
  for (auto [px, py] : {std::pair{x + 2, y + 2}, {x + w / 2, y + h / 2}, {x + w - 3, y + h - 3}}) {
    // Desktop positions become image positions by subtracting the shot's origin, which need not be
    // zero.
    const int ix = px - int(shot.X), iy = py - int(shot.Y);
    const uint8_t* p = &img->pix[(size_t(iy) * img->width + ix) * 4];
    EXPECT_EQ(p[0], 0x33) << px << "," << py;
    EXPECT_EQ(p[1], 0x66) << px << "," << py;
    EXPECT_EQ(p[2], 0xcc) << px << "," << py;
    EXPECT_EQ(p[3], 255);
  }
}
#else
TEST(Capture, ThisSystemHasNoDesktopToFreeze) {
  auto got = shotcap::Capture();
  ASSERT_FALSE(got);
  // Written out in full, so a change to the pattern or to its two zeros shows up here.
  EXPECT_EQ(got.error().message, "读不到虚拟屏尺寸（GetSystemMetrics 回了 0×0）——没有可抓的桌面");
}
#endif

}  // namespace
