/*
 * Checks the font-free text rules against tables of boundary values, then drives the cache through
 * eviction, replacement and a long run of distinct keys.
 */
#include "cmd/snipwell/textcache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace snipwell {
namespace {

TEST(FontHeight, RoundsHalfUpWithinSixTo512) {
  // The half is added before truncation: 20.49 becomes 20.99 and ends at 20, while 20.5 reaches
  // 21.
  const struct {
    double size;
    int want;
  } cases[] = {{5.4, 6}, {-3, 6}, {6, 6}, {20, 20}, {20.49, 20}, {20.5, 21}, {512.4, 512}, {700, 512},
               {1e300, 512}, {-1e300, 6}, {std::nan(""), 6}};
  for (const auto& c : cases) EXPECT_EQ(fontHeight(c.size), c.want) << c.size;
}

TEST(TextCacheKey, SizesThatPrintAlikeShareAKey) {
  EXPECT_EQ(textCacheKey("ab", 20), "ab|20.0");
  EXPECT_EQ(textCacheKey("ab", 20.04), textCacheKey("ab", 20));
  EXPECT_NE(textCacheKey("ab", 20.06), textCacheKey("ab", 20));
  // 13.25 is exact in binary, so one decimal is a true tie and goes to the even digit, 2.
  EXPECT_EQ(textCacheKey("中文", 13.25), "中文|13.2");
  // A "|" in the text cannot make two texts collide at the same size.
  EXPECT_NE(textCacheKey("a|1", 2), textCacheKey("a", 12));
}

TEST(MaskSizeFor, AddsEightAndRefusesSidesOutside1To8192) {
  // -7 + 8 = 1 is the smallest side accepted, and 8184 + 8 = 8192 the largest.
  const struct {
    int64_t cx, cy;
    bool ok;
    int w, h;
  } cases[] = {{10, 20, true, 18, 28}, {0, 0, true, 8, 8}, {8184, 1, true, 8192, 9}, {8185, 1, false, 0, 0},
               {1, 8185, false, 0, 0}, {-8, 0, false, 0, 0}, {-7, 0, true, 1, 8}, {INT32_MAX, 0, false, 0, 0}};
  for (const auto& c : cases) {
    auto m = maskSizeFor(c.cx, c.cy);
    ASSERT_EQ(m.has_value(), c.ok) << c.cx << "," << c.cy;
    if (m) {
      EXPECT_EQ(m->w, c.w);
      EXPECT_EQ(m->h, c.h);
    }
  }
}

TEST(MaskFromBGRA, InkIsTheBrightestColourChannel) {
  // Blue, green, red, unused: the fourth byte never counts.
  const std::vector<uint8_t> px = {10, 20, 30, 255, 200, 0, 0, 0, 0, 99, 0, 0, 0, 0, 0, 255};
  auto m = maskFromBGRA(px.data(), 2, 2);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->W, 2);
  EXPECT_EQ(m->H, 2);
  EXPECT_EQ(m->Mask, (std::vector<uint8_t>{30, 200, 99, 0}));
  EXPECT_FALSE(maskFromBGRA(px.data(), 0, 2));
}

// A one-row mask whose width serves as its identity: the cache tests read W to tell which mask
// came back.
shotwin::TextMask maskOf(int w) { return {std::vector<uint8_t>(size_t(w), 1), w, 1}; }

TEST(MaskCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
  maskCache c(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(c.put("k" + std::to_string(i), maskOf(i)));
  ASSERT_NE(c.find("k1"), nullptr);  // k1 is now the most recent; k2 the least
  // The fourth entry exceeds the capacity of 3, so k2 at the back is dropped; without the find
  // above it would have been k1.
  ASSERT_TRUE(c.put("k4", maskOf(4)));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.find("k2"), nullptr);
  ASSERT_NE(c.find("k1"), nullptr);
  EXPECT_EQ(c.find("k1")->W, 1);
  ASSERT_NE(c.find("k3"), nullptr);
  ASSERT_NE(c.find("k4"), nullptr);

  // Putting a key again replaces its mask without growing.
  ASSERT_TRUE(c.put("k3", maskOf(7)));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c.find("k3")->W, 7);
}

TEST(MaskCache, NeverHoldsMoreThan512Masks) {
  maskCache c;
  // The sizes run from 10.0 to 209.9 in steps of 0.1 and print as 2000 different keys, so each put
  // adds an entry and the first 1488 are evicted.
  for (int i = 0; i < 2000; ++i) c.put(textCacheKey("x", 10 + i * 0.1), maskOf(1));
  EXPECT_EQ(c.size(), 512u);
  EXPECT_NE(c.find(textCacheKey("x", 10 + 1999 * 0.1)), nullptr);
  EXPECT_EQ(c.find(textCacheKey("x", 10)), nullptr);
}

}  // namespace
}  // namespace snipwell
