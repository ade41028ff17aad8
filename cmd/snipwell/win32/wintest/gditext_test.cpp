/*
 * Checks the text measuring and the mask drawing done with GDI fonts. It covers how a size becomes
 * a font height, how a mask relates to the measured extent, which sizes share one cached mask, and
 * what empty or overlong text gives. Glyph shapes depend on the installed fonts, so the tests
 * compare results with each other rather than with fixed pixels.
 */
#include "cmd/snipwell/win32/gditext.h"

#include <gtest/gtest.h>

#include <string>

namespace snipwell {
namespace {

TEST(FontFor, AsksForTheCharacterHeightInPixelsWithin6To512) {
  const struct {
    double size;
    LONG height;
  } cases[] = {{5.4, -6}, {700, -512}, {20.5, -21}, {20.4, -20}};
  // A negative height asks for the character height without internal leading. 20.5 rounds to 21
  // and 20.4 to 20; 5.4 and 700 are brought to the limits 6 and 512.
  for (const auto& c : cases) {
    HFONT f = fontFor(c.size);
    ASSERT_NE(f, nullptr) << c.size;
    LOGFONTW lf{};
    ASSERT_EQ(GetObjectW(f, sizeof lf, &lf), int(sizeof lf));
    EXPECT_EQ(lf.lfHeight, c.height) << c.size;
    EXPECT_EQ(lf.lfWeight, FW_NORMAL);
    EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
    EXPECT_EQ(lf.lfQuality, ANTIALIASED_QUALITY);
    // No face is named, which leaves the choice to the font mapper.
    EXPECT_EQ(lf.lfFaceName[0], L'\0');
    DeleteObject(f);
  }
}

// The right and bottom bounds are exclusive; the mask is stored row by row, m.W bytes each.
bool inkIn(const shotwin::TextMask& m, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if (m.Mask[size_t(y) * size_t(m.W) + size_t(x)]) return true;
  return false;
}

TEST(GdiText, MaskIsTheExtentPlusAMarginOfFour) {
  gdiText t;
  const auto size = t.Measure("Hg中", 20);
  ASSERT_GT(size.W, 0);
  ASSERT_GT(size.H, 0);
  const auto m = t.Raster("Hg中", 20);
  // Four pixels on either side make 8 more in each direction.
  ASSERT_EQ(m.W, int(size.W) + 8);
  ASSERT_EQ(m.H, int(size.H) + 8);
  ASSERT_EQ(m.Mask.size(), size_t(m.W) * size_t(m.H));
  EXPECT_TRUE(inkIn(m, 4, 4, m.W - 4, m.H - 4));
  EXPECT_FALSE(inkIn(m, 0, 0, m.W, 4)) << "top margin";
  EXPECT_FALSE(inkIn(m, 0, 0, 4, m.H)) << "left margin";
  // Larger sizes measure larger.
  EXPECT_GT(t.Measure("Hg中", 40).H, size.H);
}

TEST(GdiText, DifferentCJKCharactersDrawDifferently) {
  gdiText t;
  const auto zhong = t.Raster("中", 24), wen = t.Raster("文", 24);
  ASSERT_GT(zhong.W, 0);
  ASSERT_GT(wen.W, 0);
  // A font without these characters would draw the same placeholder for both, so any difference in
  // size or mask is enough.
  EXPECT_TRUE(zhong.W != wen.W || zhong.H != wen.H || zhong.Mask != wen.Mask)
      << "both draw the same glyph: is a CJK font there and LANG=zh_CN.UTF-8 set?";
}

TEST(GdiText, CachesMasksByTextAndSizeToOneDecimal) {
  gdiText t;
  EXPECT_EQ(t.Raster("", 20).W, 0);
  EXPECT_EQ(t.Measure("", 20).W, 0);
  EXPECT_EQ(t.cachedMasks(), 0u) << "an empty text caches nothing";

  const auto a = t.Raster("ab", 20);
  // 20 and 20.04 both round to 20.0 and share a mask; 20.06 rounds to 20.1 and gets its own, and
  // another text at 20 makes the third.
  const auto b = t.Raster("ab", 20.04);
  EXPECT_EQ(t.cachedMasks(), 1u);
  EXPECT_EQ(a.Mask, b.Mask);
  t.Raster("ab", 20.06);
  t.Raster("ac", 20);
  EXPECT_EQ(t.cachedMasks(), 3u);

  (void)t.Measure("ab", 30);
  EXPECT_EQ(t.cachedMasks(), 3u) << "measuring is not cached";
}

TEST(GdiText, ATextTooWideForAMaskGivesNone) {
  gdiText t;
  const std::string wide(4000, 'W');  // far beyond 8192 pixels at this size
  // Confirms the premise first: 4000 letters pass 8192 pixels once each is wider than about 2.05.
  ASSERT_GT(t.Measure(wide, 100).W, 8192);
  const auto m = t.Raster(wide, 100);
  EXPECT_EQ(m.W, 0);
  EXPECT_TRUE(m.Mask.empty());
  EXPECT_EQ(t.cachedMasks(), 0u);
}

}  // namespace
}  // namespace snipwell
