/*
 * Tries the pieces of the window probe on live windows: the magenta cover, the screen capture, the
 * walk over top windows and the search for a new window. All windows belong to the test thread, so
 * they handle posted messages and paint only while that thread pumps.
 */
#include "cmd/snipwell/win32/pwprobe.h"

#include <gtest/gtest.h>

#include "cmd/snipwell/pwprobe.h"
#include "cmd/snipwell/win32/winops.h"
#include "cmd/snipwell/win32/wintest/testing.h"

namespace snipwell {
namespace {

using testing::helperWindow;

// Empties the queue, then sleeps 10 ms, in each round. PeekMessageW does not wait, so this ends
// even when no message comes; 20 rounds take at least about 200 ms.
void pumpFor(int rounds) {
  for (int i = 0; i < rounds; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(10);
  }
}

TEST(ProbeOccluder, CoversItsRectangleInMagentaWithoutTakingTheFocus) {
  helperWindow below({120, 140, 420, 340}, L"under the cover");
  HWND occ = createProbeOccluder(120, 140, 420, 340);
  ASSERT_NE(occ, nullptr);
  pumpFor(20);
  const LONG ex = GetWindowLongW(occ, GWL_EXSTYLE);
  const LONG want = WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
  EXPECT_EQ(ex & want, want);
  wchar_t cls[64] = {};
  GetClassNameW(occ, cls, 64);
  EXPECT_STREQ(cls, L"CorvaneShotProbeOccluder");
  EXPECT_NE(GetForegroundWindow(), occ);
  auto shot = screenCaptureRect(120, 140, 420, 340);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->Width(), 300);
  EXPECT_EQ(shot->Height(), 200);
  // The window below has a white background, so a cover that was missing or not yet painted would
  // leave the ratio far too low.
  EXPECT_GT(magentaRatio(&*shot), 0.95);
  DestroyWindow(occ);
}

TEST(ProbeOccluder, SidesOutsideOneTo8000AndCapturesOutsideOneTo16384AreRefused) {
  struct {
    int l, t, r, b;
  } bad[] = {{0, 0, 8001, 10}, {0, 0, 10, 8001}, {5, 5, 5, 50}, {5, 50, 60, 49}};
  for (auto& c : bad) EXPECT_EQ(createProbeOccluder(c.l, c.t, c.r, c.b), nullptr) << c.r << "x" << c.b;
  EXPECT_FALSE(screenCaptureRect(0, 0, 0, 10));
  EXPECT_FALSE(screenCaptureRect(0, 0, 16385, 1));
  EXPECT_FALSE(screenCaptureRect(10, 10, 5, 20));
  auto one = screenCaptureRect(3, 4, 4, 5);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Width(), 1);
}

// Another program's window may close while a walk is on it; the walk must still reach the
// windows below (a GW_HWNDNEXT walk ended there, and the probe missed its own window).
TEST(TopWindows, AWalkGoesOnPastAWindowThatClosesUnderIt) {
  helperWindow below({50, 50, 150, 150}, L"walk below");
  // Made by hand because the callback destroys it in mid-walk, while a helperWindow would destroy
  // its handle again. Its class was registered by below, which must therefore come first.
  HWND top = CreateWindowExW(0, L"SnipwellTestWindow", L"walk top", WS_POPUP | WS_VISIBLE, 60, 60, 100, 100, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(top, nullptr);
  SetWindowPos(top, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  bool closed = false, reached = false;
  forEachTopWindow([&](HWND w) {
    if (w == top) closed = DestroyWindow(top);
    reached = w == below.hwnd();
    // False ends the walk, so reached keeps its true value instead of being overwritten by the
    // next window.
    return !reached;
  });
  EXPECT_TRUE(closed) << "the walk never met the top window";
  EXPECT_TRUE(reached) << "the walk ended at the window that closed";
  if (!closed) DestroyWindow(top);
}

TEST(ProbeWindows, ScanSkipsTheSnapshotHiddenWindowsAndOtherTitles) {
  const std::string cls = "SnipwellTestWindow", title = "probe scan 探针";
  // Must precede both windows, since a scan ignores whatever the snapshot holds.
  const auto before = snapshotWindows();
  helperWindow hidden({30, 30, 130, 130}, L"probe scan 探针", 0, true);
  EXPECT_EQ(scanWindows(&before, cls, title), nullptr) << "a hidden window";
  helperWindow shown({40, 40, 140, 140}, L"probe scan 探针");
  pumpFor(5);
  EXPECT_EQ(scanWindows(&before, cls, title), shown.hwnd());
  EXPECT_EQ(scanWindows(&before, "", title), shown.hwnd());
  // The title must match whole; a leading part is not enough.
  EXPECT_EQ(scanWindows(&before, cls, "probe scan"), nullptr);
  EXPECT_EQ(scanWindows(&before, "Notepad", title), nullptr);
  const auto after = snapshotWindows();
  EXPECT_TRUE(after.contains(shown.hwnd()));
  EXPECT_EQ(scanWindows(&after, cls, title), nullptr) << "a window in the snapshot";
  EXPECT_EQ(waitForNewWindow(&after, cls, title, 300), nullptr);
  // A null snapshot excludes nothing, so the window already on screen counts as new.
  EXPECT_EQ(waitForNewWindow(nullptr, cls, title, 300), shown.hwnd());
}

}  // namespace
}  // namespace snipwell
