/*
 * Puts real popup windows at fixed screen places, asks a picker what lies under chosen points and
 * compares the answers. Each helperWindow is raised when it is built, so among ordinary windows
 * the order of declaration is the stacking order, last on top. A Pick returns its result and also
 * updates the selected window and rectangle, so checks on those speak of the latest Pick. Helper
 * windows take left, top, right, bottom, while a shotwin::Rect holds a corner and a size.
 */
#include "cmd/snipwell/win32/picker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/snipwell/win32/wintest/testing.h"

namespace snipwell {
namespace {

using testing::helperWindow;

struct probe {
  double x, y;
  const char* want;  // the title expected, or null for nothing found
};

// Runs the probes in order on one picker, whose selection afterwards is that of the last probe; a
// caller that checks for a cleared selection must put the miss last.
void expectPicks(picker& p, const std::vector<probe>& probes) {
  for (const probe& c : probes) {
    auto got = p.Pick(c.x, c.y);
    if (!c.want) {
      EXPECT_FALSE(got.Found) << c.x << "," << c.y << " picked " << got.Title;
      continue;
    }
    EXPECT_TRUE(got.Found) << c.x << "," << c.y;
    EXPECT_EQ(got.Title, c.want) << c.x << "," << c.y;
  }
}

TEST(Picker, SkipsToolClickThroughHiddenAndItsOwnWindow) {
  helperWindow base({200, 200, 600, 600}, L"底层窗口");
  // Each of these three would lie on top at one probe: (300,300) is in tool, (400,300) in through,
  // (500,300) in hidden. Getting base there shows that each was passed over for its own reason.
  // The fourth point is only inside own, so nothing may be found.
  helperWindow tool({250, 250, 350, 350}, L"tool", WS_EX_TOOLWINDOW);
  helperWindow through({350, 250, 450, 350}, L"through", WS_EX_TRANSPARENT);
  helperWindow hidden({450, 250, 550, 350}, L"hidden", 0, true);
  helperWindow own({0, 0, 1920, 1080}, L"own");
  ASSERT_TRUE(base.hwnd() && tool.hwnd() && through.hwnd() && hidden.hwnd() && own.hwnd());

  picker p(own.hwnd());
  expectPicks(p, {{300, 300, "底层窗口"}, {400, 300, "底层窗口"}, {500, 300, "底层窗口"}, {1500, 900, nullptr}});
  EXPECT_EQ(p.selectedHwnd(), nullptr) << "nothing found clears the owner";
  EXPECT_EQ(p.selectedRect(), shotwin::Rect{});

  p.Pick(300, 300);
  EXPECT_EQ(p.selectedHwnd(), base.hwnd());
  // The size is edge minus edge: 600 - 200 = 400 both ways.
  EXPECT_EQ(p.selectedRect(), (shotwin::Rect{200, 200, 400, 400}));

  // Without the skip the covering window is what lies on top.
  picker all;
  expectPicks(all, {{300, 300, "own"}});
}

TEST(Picker, TakesANoActivateWindowOnlyWhereNoOtherWindowIs) {
  helperWindow base({200, 200, 400, 400}, L"base");
  // Built later, so it covers base at (350,350) and still loses there; at (500,500) base has ended
  // and quiet is the fallback.
  helperWindow quiet({300, 300, 600, 600}, L"quiet", WS_EX_NOACTIVATE);
  picker p;
  expectPicks(p, {{350, 350, "base"}, {500, 500, "quiet"}});
}

TEST(Picker, RightAndBottomEdgesAreOutsideAndPointsAreCutTowardZero) {
  helperWindow w({200, 200, 300, 300}, L"edge");
  helperWindow left({0, 400, 50, 450}, L"left");
  picker p;
  // 299.9 is cut to 299, the last column inside, while 300 is already out. Rounding down instead
  // of toward zero would turn -0.5 into -1 and miss the window that starts at 0.
  expectPicks(p, {{299, 299, "edge"},
                  {299.9, 250, "edge"},
                  {300, 250, nullptr},
                  {250, 300, nullptr},
                  {200, 200, "edge"},
                  {-0.5, 410, "left"},  // -0.5 becomes 0
                  {-1, 410, nullptr}});
}

TEST(Picker, TitlesFallBackToTheClassNameExceptForTheTopWindowInControlMode) {
  helperWindow top({200, 200, 500, 500}, L"", 0, false, L"SnipwellUntitled");
  // Child places count from the client corner, which for a borderless popup is the window corner:
  // (10,10) becomes (210,210) on screen, with size 100 by 30.
  const HWND ok = top.child(L"Button", L"确定", {10, 10, 110, 40});
  const HWND blank = top.child(L"Button", L"", {10, 50, 110, 80});
  const HWND hidden = top.child(L"Button", L"藏起来", {10, 90, 110, 120}, false);
  ASSERT_TRUE(ok && blank && hidden);

  picker p(nullptr, ElementPick{});  // no element hook: child and top windows answer
  auto got = p.Pick(250, 400);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Title, "SnipwellUntitled");
  EXPECT_EQ(got.Rect, (shotwin::Rect{200, 200, 300, 300}));

  p.setControl(true);
  struct Case {
    double x, y;
    shotwin::Rect rect;
    const char* title;
  } cases[] = {
      {250, 220, {210, 210, 100, 30}, "确定"},
      {250, 260, {210, 250, 100, 30}, "Button"},
      {250, 300, {200, 200, 300, 300}, ""},  // hidden child: the top window, title alone
      {400, 400, {200, 200, 300, 300}, ""},
  };
  // Whichever child answers, the owner stays the top window with its full rectangle; only the
  // returned result narrows to the control.
  for (const Case& c : cases) {
    got = p.Pick(c.x, c.y);
    EXPECT_TRUE(got.Found) << c.y;
    EXPECT_EQ(got.Rect, c.rect) << c.y;
    EXPECT_EQ(got.Title, c.title) << c.y;
    EXPECT_EQ(p.selectedHwnd(), top.hwnd()) << "the owner is the top window, " << c.y;
    EXPECT_EQ(p.selectedRect(), (shotwin::Rect{200, 200, 300, 300})) << c.y;
  }
}

TEST(Picker, ARepeatedPointInTheSameModeWalksOnce) {
  helperWindow w({200, 200, 400, 400}, L"w");
  picker p;
  // The remembered answer belongs to the exact point and the mode. 250.5 walks again after 250
  // although both are cut to 250, so the comparison uses the uncut coordinates.
  struct Step {
    bool control;
    double x, y;
    int walks;  // after the pick
  } steps[] = {
      {false, 250, 250, 1}, {false, 250, 250, 1}, {true, 250, 250, 2}, {true, 250, 250, 2},
      {false, 250, 250, 3},  // one entry: switching back misses
      {false, 250.5, 250, 4}, {false, 250.5, 251, 5}, {false, 250.5, 251, 5},
  };
  for (const Step& s : steps) {
    // Setting the mode it already has must not drop the entry: the second step sets false again
    // and the count stays at 1.
    p.setControl(s.control);
    EXPECT_TRUE(p.Pick(s.x, s.y).Found);
    EXPECT_EQ(p.walks(), s.walks) << s.control << " " << s.x << "," << s.y;
  }
  // The point and mode equal the last step's, so only the clearing can cause another walk. The
  // count itself goes on from 5 to 6.
  p.clearCache();
  p.Pick(250.5, 251);
  EXPECT_EQ(p.walks(), 6);
}

TEST(Picker, ControlModeAsksTheElementHookFirst) {
  helperWindow w({200, 200, 400, 400}, L"w");
  w.child(L"Button", L"child", {10, 10, 60, 60});
  int calls = 0;
  bool hookFinds = true;
  // The point lies left of every helper window. Cutting -3.7 gives -3, where rounding down would
  // give -4.
  picker p(nullptr, [&](int64_t x, int64_t y) {
    ++calls;
    EXPECT_EQ(x, -3) << "cut toward zero";
    EXPECT_EQ(y, 250);
    return shotwin::PickResult{{1, 2, 3, 4}, "元素", hookFinds};
  });
  p.Pick(-3.7, 250.2);
  EXPECT_EQ(calls, 0) << "window mode never asks";

  p.setControl(true);
  auto got = p.Pick(-3.7, 250.2);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.Found) << "found over no window";
  EXPECT_EQ(got.Title, "元素");
  EXPECT_EQ(p.selectedHwnd(), nullptr);

  // Over a window the element answers and the window is the owner.
  picker q(nullptr, [&](int64_t, int64_t) { return shotwin::PickResult{{1, 2, 3, 4}, "元素", hookFinds}; });
  q.setControl(true);
  got = q.Pick(300, 300);
  EXPECT_EQ(got.Rect, (shotwin::Rect{1, 2, 3, 4}));
  EXPECT_EQ(q.selectedHwnd(), w.hwnd());

  // A hook that finds nothing leaves the child window to answer.
  hookFinds = false;
  got = q.Pick(215, 215);
  EXPECT_EQ(got.Title, "child");
  EXPECT_EQ(got.Rect, (shotwin::Rect{210, 210, 50, 50}));
}

TEST(Picker, ControlModeNamesTheElementUnderThePointThroughTheInstalledHook) {
  helperWindow top({200, 200, 500, 500}, L"顶层");
  ASSERT_TRUE(top.child(L"Button", L"确定", {10, 10, 110, 40}));
  ASSERT_TRUE(top.child(L"Button", L"", {10, 50, 110, 80}));
  // No hook is passed, unlike the empty ElementPick used earlier, so the picker's default one
  // answers.
  picker p;
  p.setControl(true);
  auto got = p.Pick(250.7, 220.2);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Title, "确定");
  EXPECT_EQ(got.Rect, (shotwin::Rect{210, 210, 100, 30}));
  EXPECT_EQ(p.selectedHwnd(), top.hwnd()) << "the top window owns the element";
  EXPECT_EQ(p.selectedRect(), (shotwin::Rect{200, 200, 300, 300}));

  // A nameless element is titled by its type, where the child window would give its class.
  got = p.Pick(250, 260);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Rect, (shotwin::Rect{210, 250, 100, 30}));
  EXPECT_TRUE(got.Title == "client" || got.Title == "button") << got.Title;  // MSAA or UI Automation
}

TEST(Picker, TheElementHookLooksThroughTheProgramsOwnLayeredWindow) {
  helperWindow top({200, 200, 500, 500}, L"顶层");
  ASSERT_TRUE(top.child(L"Button", L"确定", {10, 10, 110, 40}));
  // Like the overlay: layered, topmost, over everything.
  helperWindow own({0, 0, 800, 600}, L"own", WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST);
  // A layered window is not displayed until its attributes are set; alpha 255 makes it fully
  // opaque.
  ASSERT_TRUE(own.hwnd() && SetLayeredWindowAttributes(own.hwnd(), 0, 255, LWA_ALPHA));
  // Taken before the pick, so that a style bit changed during the lookup and not put back shows up
  // afterwards.
  const LONG style = GetWindowLongW(own.hwnd(), GWL_EXSTYLE);

  picker p(own.hwnd());
  p.setControl(true);
  auto got = p.Pick(250.7, 220.2);
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Title, "确定");
  EXPECT_EQ(got.Rect, (shotwin::Rect{210, 210, 100, 30}));
  EXPECT_EQ(GetWindowLongW(own.hwnd(), GWL_EXSTYLE), style) << "the own window takes input again";

  // Without knowing its own window the hook finds that window.
  picker blind;
  blind.setControl(true);
  EXPECT_NE(blind.Pick(250.7, 220.2).Rect, (shotwin::Rect{210, 210, 100, 30}));
}

TEST(WindowQueries, FrameTitleAndClassOfAWindowAndOfNone) {
  // Optional, so that the window can be destroyed in mid-test while h keeps the old handle value.
  std::optional<helperWindow> w;
  w.emplace(RECT{200, 200, 300, 260}, L"标题");
  const HWND h = w->hwnd();
  EXPECT_EQ(winFrameRect(h), (winRect{200, 200, 300, 260}));
  EXPECT_EQ(winTitle(h), "标题");
  EXPECT_EQ(winClassName(h), "SnipwellTestWindow");
  EXPECT_FALSE(winCloaked(h));
  EXPECT_TRUE(usableWindow(h, false));

  w.reset();  // the handle now names no window
  EXPECT_TRUE(winFrameRect(h).empty());
  EXPECT_EQ(winTitle(h), "");
  EXPECT_FALSE(usableWindow(h, true));
}

TEST(WindowQueries, TitlesStopAt511Units) {
  const std::wstring longTitle(600, L'题');
  helperWindow w({200, 200, 300, 260}, longTitle.c_str());
  const std::string t = winTitle(w.hwnd());
  // The limit counts UTF-16 units but the result is UTF-8, where this character takes three bytes:
  // 511 * 3 = 1533.
  EXPECT_EQ(t.size(), 511u * 3);
}

TEST(Utf16Ptr, RefusesAnEmbeddedNul) {
  // The length is given because a view made from the bare literal would end at the NUL and hide
  // it.
  EXPECT_FALSE(utf16Ptr(std::string_view("a\0b", 3)));
  auto w = utf16Ptr("中a😀");
  ASSERT_TRUE(w);
  // The emoji lies beyond 16 bits and becomes a surrogate pair, so three characters give four
  // units and the terminator sits at index 4.
  EXPECT_EQ(*w, std::wstring(L"中a\xD83D\xDE00"));
  EXPECT_EQ(w->c_str()[w->size()], L'\0');
}

}  // namespace
}  // namespace snipwell
