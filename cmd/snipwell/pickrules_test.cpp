/*
 * Pins the saturating conversions and the picker's rules on hand-made values, so no real window is
 * needed. Where a rule has many inputs, a table is looped over and each check prints its row,
 * since EXPECT lets the remaining rows run after a failure. The cache test is one sequence
 * instead: its later steps rely on what the earlier stores left behind.
 */
#include "cmd/snipwell/pickrules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cmd/snipwell/saturate.h"

namespace snipwell {
namespace {

TEST(Saturate, OutOfRangeSticksToTheEndsAndNaNIsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int32_t want32;
    int64_t want64;
  };
  // Each row goes through both widths: 2147483648.0 is one too many for 32 bits and must stick,
  // yet fits 64 bits unchanged. A plain cast of NaN or an out-of-range double is undefined in C++,
  // hence the rows past both ends. INT64_MAX has no exact double and rounds to 2^63, so a clamp
  // that tests with > against it would let 2^63 through.
  const Case cases[] = {
      {0, 0, 0},
      {-0.5, 0, 0},  // toward zero, not down
      {1.99, 1, 1},
      {-1.99, -1, -1},
      {2147483647.0, INT32_MAX, 2147483647},
      {2147483648.0, INT32_MAX, 2147483648},
      {-2147483648.0, INT32_MIN, -2147483648LL},
      {-2147483649.0, INT32_MIN, -2147483649LL},
      {9.3e18, INT32_MAX, INT64_MAX},
      {9223372036854775808.0, INT32_MAX, INT64_MAX},  // 2^63, one past the end
      {-9223372036854775808.0, INT32_MIN, INT64_MIN},
      {1e300, INT32_MAX, INT64_MAX},
      {inf, INT32_MAX, INT64_MAX},
      {-inf, INT32_MIN, INT64_MIN},
      {std::nan(""), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturate32(c.v), c.want32) << c.v;
    EXPECT_EQ(saturate64(c.v), c.want64) << c.v;
  }
}

TEST(UsableFacts, OnlyVisibleUncloakedOrdinaryWindowsCount) {
  struct Case {
    const char* name;
    windowFacts facts;
    bool first, second;  // without and with no-activate windows
  };
  // The row with both no-activate and tool window stays false in both columns: allowNoActivate
  // lifts its own bit and no other.
  const Case cases[] = {
      {"ordinary", {true, 0, false}, true, true},
      {"hidden", {false, 0, false}, false, false},
      {"cloaked", {true, 0, true}, false, false},
      {"tool window", {true, kExToolWindow, false}, false, false},
      {"click-through", {true, kExTransparent, false}, false, false},
      {"no-activate", {true, kExNoActivate, false}, false, true},
      {"no-activate tool window", {true, kExNoActivate | kExToolWindow, false}, false, false},
      {"other styles", {true, 0x00080000 | 0x8, false}, true, true},  // layered, topmost
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usableFacts(c.facts, false), c.first) << c.name;
    EXPECT_EQ(usableFacts(c.facts, true), c.second) << c.name;
  }
}

TEST(ChooseFrame, TheCompositorsFrameWinsUnlessAbsentOrEmpty) {
  const winRect window{0, 0, 100, 50}, dwm{7, 0, 93, 43};
  EXPECT_EQ(chooseFrame(dwm, window), dwm);
  EXPECT_EQ(chooseFrame(std::nullopt, window), window);
  // Zero width (5 to 5) here and a bottom above the top (10 to 9) next both count as empty,
  // although the other axis has extent.
  EXPECT_EQ(chooseFrame(winRect{5, 5, 5, 10}, window), window);
  EXPECT_EQ(chooseFrame(winRect{5, 10, 8, 9}, window), window);
}

TEST(WinRect, RightAndBottomEdgesAreOutside) {
  const winRect r{-10, -5, 10, 5};
  EXPECT_TRUE(r.contains(-10, -5));
  EXPECT_TRUE(r.contains(9, 4));
  EXPECT_FALSE(r.contains(10, 0));
  EXPECT_FALSE(r.contains(0, 5));
  EXPECT_FALSE(r.contains(-11, 0));
  EXPECT_EQ(r.toRect(), (shotwin::Rect{-10, -5, 20, 10}));
  // Extreme edges keep their width instead of wrapping.
  const winRect wide{INT32_MIN, 0, INT32_MAX, 1};
  // 2147483647 + 2147483648 = 4294967295, which a double holds exactly.
  EXPECT_EQ(wide.toRect().W, 4294967295.0);
}

TEST(TitleOrClass, TheClassNameStandsInForAnEmptyTitle) {
  EXPECT_EQ(titleOrClass("记事本", "Notepad"), "记事本");
  EXPECT_EQ(titleOrClass("", "Notepad"), "Notepad");
  EXPECT_EQ(titleOrClass("", ""), "");
}

TEST(FirstElementPick, TakesTheFirstElementByNameElseByType) {
  using shotwinuia::Element;
  using Elements = std::vector<Element>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A usable second element: if the search went on past a first element without area, this one
  // would be returned and the row would fail.
  const Element top{0, 0, 800, 600, "窗口", "window", 1};
  struct Case {
    const char* name;
    zum::Result<Elements> in;
    shotwin::PickResult want;
  } cases[] = {
      {"named", Elements{{10, 20, 30, 40, "确定", "button", 0}, top}, {{10, 20, 30, 40}, "确定", true}},
      {"nameless: the type", Elements{{10, 20, 30, 40, "", "button", 0}, top}, {{10, 20, 30, 40}, "button", true}},
      {"no width: the rest is not looked at", Elements{{10, 20, 0, 40, "确定", "button", 0}, top}, {}},
      {"no height", Elements{{10, 20, 30, -1, "确定", "button", 0}}, {}},
      {"NaN width", Elements{{10, 20, nan, 40, "确定", "button", 0}}, {}},
      {"empty list", Elements{}, {}},
      {"an error", zum::Fail("UIA 没取到（甲）；MSAA 也没取到（乙）"), {}},
  };
  for (const Case& c : cases) {
    const auto got = firstElementPick(c.in);
    // A refused element must leave title and rectangle at their defaults too, not just Found at
    // false.
    EXPECT_EQ(got.Found, c.want.Found) << c.name;
    EXPECT_EQ(got.Title, c.want.Title) << c.name;
    EXPECT_EQ(got.Rect, c.want.Rect) << c.name;
  }
}

TEST(PickCache, AnswersOnlyTheSamePointInTheSameMode) {
  pickCache c;
  EXPECT_EQ(c.find(1, 2, false), nullptr);
  c.store(1, 2, false, {{1, 2, 3, 4}, "a", true});
  const auto* hit = c.find(1, 2, false);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->Title, "a");
  EXPECT_EQ(hit->Rect, (shotwin::Rect{1, 2, 3, 4}));
  EXPECT_EQ(c.find(1, 2, true), nullptr) << "other mode";
  EXPECT_EQ(c.find(1.0000001, 2, false), nullptr) << "other x";
  EXPECT_EQ(c.find(1, 2.5, false), nullptr) << "other y";

  // One entry: a new answer replaces the old one, a "nothing found" is remembered too.
  c.store(5, 5, true, {});
  // Null means the question was not cached; a stored miss comes back as a pointer whose Found is
  // false, so the two can be told apart.
  EXPECT_EQ(c.find(1, 2, false), nullptr);
  ASSERT_NE(c.find(5, 5, true), nullptr);
  EXPECT_FALSE(c.find(5, 5, true)->Found);

  c.clear();
  EXPECT_EQ(c.find(5, 5, true), nullptr);
}

}  // namespace
}  // namespace snipwell
