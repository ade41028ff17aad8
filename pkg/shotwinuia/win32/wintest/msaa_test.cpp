// The real accessibility of this system over windows of the test process. Under Wine the
// automation class is not registered, so MSAA answers.
#include <gtest/gtest.h>
#include <windows.h>

#include "pkg/shotwinuia/shotwinuia.h"
#include "pkg/shotwinuia/win32/com.h"
#include "pkg/testkit/win32/window.h"

namespace shotwinuia {
namespace {

// A popup with one button, on top of the shared test display.
class buttonWindow {
 public:
  buttonWindow() {
    const HINSTANCE self = GetModuleHandleW(nullptr);
    // WS_POPUP gives no frame, so the client area starts at the window's own corner, (300, 200) on
    // the screen. The window is created hidden.
    top_ = CreateWindowExW(0, testkit::win32::WindowClass(L"ShotwinuiaTestWindow", true), L"控件测试", WS_POPUP, 300,
                           200, 400, 300, nullptr, nullptr, self, nullptr);
    button_ = CreateWindowExW(0, L"Button", L"确定", WS_CHILD | WS_VISIBLE, 20, 30, 120, 40, top_, nullptr, self,
                              nullptr);
    // Shows the window at the top of the z-order; the zeros are ignored because of SWP_NOMOVE and
    // SWP_NOSIZE.
    SetWindowPos(top_, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    UpdateWindow(top_);
  }
  // Destroying the parent destroys the button with it.
  ~buttonWindow() { DestroyWindow(top_); }
  HWND top() const { return top_; }
  HWND button() const { return button_; }

 private:
  HWND top_ = nullptr, button_ = nullptr;
};

TEST(ElementFromPoint, NamesTheHelpersButtonThroughMSAA) {
  buttonWindow w;
  ASSERT_TRUE(w.top() && w.button());
  // The button covers x 320 to 440 and y 230 to 270 on the screen, so (360, 250) falls inside it.
  EXPECT_EQ(WindowFromPoint(360, 250), reinterpret_cast<uintptr_t>(w.button()));
  EXPECT_EQ(RootWindow(reinterpret_cast<uintptr_t>(w.button())), reinterpret_cast<uintptr_t>(w.top()));

  auto raws = elementFromPointMSAA(360, 250);
  ASSERT_TRUE(raws) << raws.error().message;
  ASSERT_FALSE(raws->empty());
  // The raw MSAA list starts at the window, while the finished list below starts at the button.
  EXPECT_EQ(raws->front().HWND, reinterpret_cast<uintptr_t>(w.top())) << "the top-level window";

  auto got = ElementFromPoint(360, 250);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_FALSE(got->empty());
  const Element& e = got->front();
  // The parent's corner plus the child's offset: 300 + 20 = 320 and 200 + 30 = 230.
  EXPECT_EQ((shotwin::Rect{e.X, e.Y, e.W, e.H}), (shotwin::Rect{320, 230, 120, 40}));
  EXPECT_EQ(e.Name, "确定");
  EXPECT_FALSE(e.ControlType.empty());
  EXPECT_EQ(e.Depth, 0);
}

TEST(ElementFromPoint, OverNothingNamesTheCausesOfBothBackEnds) {
  const int x = 1900, y = 1060;
  const HWND desktop = GetDesktopWindow();
  // The expected text holds only over the bare desktop, so the test is skipped when another window
  // covers the point.
  if (WindowFromPoint(x, y) != reinterpret_cast<uintptr_t>(desktop)) GTEST_SKIP() << "a window lies at the corner";
  auto uia = newUIAClient();
  if (uia) GTEST_SKIP() << "UI Automation exists on this system";
  auto got = ElementFromPoint(x, y);
  ASSERT_FALSE(got);
  // The whole message is compared: both causes must survive the joining, UI Automation's first.
  EXPECT_EQ(got.error().message,
            "UIA 没取到（建 IUIAutomation 失败: CoCreateInstance 失败：HRESULT 0x80040154）；"
            "MSAA 也没取到（AccessibleObjectFromPoint 失败：HRESULT 0x80004005）");
}

TEST(NewUIAClient, SaysWhyTheAutomationObjectCouldNotBeMade) {
  auto c = newUIAClient();
  if (c) GTEST_SKIP() << "UI Automation exists on this system";
  EXPECT_EQ(c.error().message, "建 IUIAutomation 失败: CoCreateInstance 失败：HRESULT 0x80040154");
}

TEST(EnsureDPIAwareness, ASecondCallReportsAlreadySet) {
  EnsureDPIAwareness();
  // Only the second outcome is checked, since an earlier test in the same process may already have
  // set the awareness and made the first call a repeat as well.
  const DPIOutcome again = EnsureDPIAwareness();
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.description, "已设置过（SetProcessDpiAwarenessContext 返回 0，通常是重复调用）");
}

TEST(RootWindow, OfNothingIsNothing) { EXPECT_EQ(RootWindow(0), 0u); }

}  // namespace
}  // namespace shotwinuia
