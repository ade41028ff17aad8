/*
 * Checks on a real desktop how a covered window's picture is obtained: by PrintWindow when that
 * gives an image, else by raising the window and putting it back. Two window classes force the two
 * ways, one erasing with a brush and one painting only in WM_PAINT. Each has its own colour, so
 * the centre pixel tells whose content was taken, and the z-order is compared afterwards. The
 * listing of windows that share a frame and the size limits of bitmaps are tested as well.
 */
#include "cmd/snipwell/win32/completer.h"

#include <gtest/gtest.h>

#include "cmd/snipwell/win32/winops.h"
#include "cmd/snipwell/win32/wintest/testing.h"

namespace snipwell {
namespace {

using testing::helperWindow;

// The two colours differ from each other and from black, which is what a failed print leaves.
constexpr COLORREF kBrushColour = RGB(200, 40, 40);
constexpr COLORREF kPaintColour = RGB(30, 60, 220);

// Returns name whether or not the registration worked, so a failure only shows when a window is
// created.
const wchar_t* registered(const wchar_t* name, WNDPROC proc, HBRUSH background) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = name;
  wc.hbrBackground = background;
  RegisterClassW(&wc);  // a second registration fails harmlessly
  return name;
}

// Whether upper lies above lower in the z-order. Other programs share the test display, and
// one of their windows may come to lie between the two.
bool liesAbove(HWND upper, HWND lower) {
  bool seenUpper = false, seenLower = false;
  forEachTopWindow([&](HWND w) {
    // Upper counts only when lower has not been met yet. Met in the order lower, upper, seenUpper
    // stays false and the walk runs to its end; in the order upper, lower, both are true and it
    // stops there.
    if (w == upper) seenUpper = !seenLower;
    if (w == lower) seenLower = true;
    return !(seenUpper && seenLower);
  });
  return seenUpper && seenLower;
}

// A class that erases with a coloured brush: PrintWindow's WM_PRINT shows it.
const wchar_t* brushClass() {
  // The static makes one brush and one registration per process. The brush is not deleted here
  // because the registered class uses it.
  static const wchar_t* name = registered(L"SnipwellBrushWindow", DefWindowProcW, CreateSolidBrush(kBrushColour));
  return name;
}

// A class without background that paints only in WM_PAINT: PrintWindow's WM_PRINT comes out black.
LRESULT CALLBACK paintProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // Claims the background as erased, so that nothing is drawn outside WM_PAINT.
  if (msg == WM_ERASEBKGND) return 1;
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    HBRUSH b = CreateSolidBrush(kPaintColour);
    RECT r;
    GetClientRect(w, &r);
    FillRect(dc, &r, b);
    DeleteObject(b);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, msg, wp, lp);
}

const wchar_t* paintClass() {
  static const wchar_t* name = registered(L"SnipwellPaintWindow", paintProc, nullptr);
  return name;
}

// Keeps serving messages for at least 200 ms, 20 rounds of 10 ms, instead of stopping at the first
// empty queue: paint and activation messages may arrive late.
void pump() {
  for (int i = 0; i < 20; ++i) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    Sleep(10);
  }
}

COLORREF centreColour(const shotwin::Image& img) {
  // For the 200 by 150 regions below this is pixel (100, 75), which is screen point (300, 275).
  // The cover window starts at (300, 250) and hides it, so a plain copy of the screen would give
  // the cover's colour.
  const uint8_t* p = img.Pix.data() + img.Offset(img.Width() / 2, img.Height() / 2);
  return RGB(p[0], p[1], p[2]);
}

TEST(SameRectTopWindows, WindowsSharingOneFrameComeTopFirstAndTheOwnWindowIsSkipped) {
  helperWindow lower({600, 400, 760, 520}, L"lower");
  helperWindow upper({601, 401, 761, 521}, L"upper");  // within the 2-pixel tolerance
  helperWindow off({600, 400, 763, 520}, L"off");      // 3 pixels wider
  pump();
  desktopCapture desk;
  const shotwin::Rect frame{600, 400, 160, 120};
  // With 0 no window is left out; the second call passes upper and must then return lower alone.
  auto got = desk.sameRectTopWindows(0, frame);
  // Created last, upper lies on top, unless the shared display restacked the two since.
  const bool upperOnTop = liesAbove(upper.hwnd(), lower.hwnd());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Hwnd, reinterpret_cast<uintptr_t>(upperOnTop ? upper.hwnd() : lower.hwnd()));
  EXPECT_EQ(got[1].Hwnd, reinterpret_cast<uintptr_t>(upperOnTop ? lower.hwnd() : upper.hwnd()));
  got = desk.sameRectTopWindows(reinterpret_cast<uintptr_t>(upper.hwnd()), frame);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hwnd, reinterpret_cast<uintptr_t>(lower.hwnd()));
}

TEST(Completer, AWindowPaintedByItsClassBrushIsTakenByPrintWindowWithoutARaise) {
  helperWindow target({200, 200, 400, 350}, L"brush", 0, false, brushClass());
  helperWindow cover({300, 250, 500, 400}, L"cover");
  pump();
  picker pick;
  // (210, 210) lies in the target but left of and above the cover, so the covered window can still
  // be picked.
  pick.pickUncached(210, 210);
  ASSERT_EQ(pick.selectedHwnd(), target.hwnd());
  int restored = 0;
  completer c(&pick, nullptr);
  c.setOnRestore([&] { ++restored; });
  auto img = c.CompleteRegion({200, 200, 200, 150}, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(centreColour(*img), kBrushColour);
  EXPECT_EQ(c.stats().method, "printwindow");
  EXPECT_FALSE(c.stats().fallback);
  EXPECT_EQ(c.stats().finalHwnd, reinterpret_cast<uintptr_t>(target.hwnd()));
  EXPECT_TRUE(liesAbove(cover.hwnd(), target.hwnd())) << "the window was left above its neighbour";
  // Nothing was raised, so the restore callback must not have run.
  EXPECT_EQ(restored, 0);
}

TEST(Completer, AWindowPaintedInWmPaintIsRaisedPutBackAndTheOwnWindowShownAgain) {
  helperWindow target({200, 200, 400, 350}, L"paint", 0, false, paintClass());
  pump();
  helperWindow cover({300, 250, 500, 400}, L"cover");
  // This window lies over both others and is topmost, so it has to be skipped when picking and
  // hidden while the target is captured.
  helperWindow own({150, 150, 550, 450}, L"own", WS_EX_TOPMOST);
  pump();
  picker pick(own.hwnd());
  pick.pickUncached(210, 210);
  ASSERT_EQ(pick.selectedHwnd(), target.hwnd());
  std::vector<std::string> events;
  completer c(&pick, own.hwnd());
  c.setOnRestore([&] {
    // Notes the visibility at the moment of the callback: the own window must be back before the
    // callback runs, not just by the end.
    events.push_back(IsWindowVisible(own.hwnd()) ? "restore, own shown" : "restore, own hidden");
  });
  auto img = c.CompleteRegion({200, 200, 200, 150}, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(centreColour(*img), kPaintColour);
  EXPECT_EQ(c.stats().method, "raise");
  EXPECT_TRUE(c.stats().pwBlank);
  EXPECT_TRUE(c.stats().fallback);
  EXPECT_EQ(events, (std::vector<std::string>{"restore, own shown"}));
  EXPECT_TRUE(IsWindowVisible(own.hwnd()));
  EXPECT_TRUE(liesAbove(cover.hwnd(), target.hwnd())) << "the window did not go back below its neighbour";
}

TEST(Completer, NoOwnerWindowIsNoCompletion) {
  // Nothing has been picked, so there is no window to complete from and none is probed.
  picker pick;
  completer c(&pick, nullptr);
  EXPECT_FALSE(c.CompleteRegion({0, 0, 10, 10}, 1));
  EXPECT_EQ(c.stats().probed, 0);
}

TEST(NewDib, SizesOutsideOneTo16384AreRefused) {
  // Each side is tried just below and just above its range while the other side is valid.
  for (auto [w, h] : {std::pair{0, 10}, {10, 0}, {16385, 1}, {1, 16385}}) {
    auto d = newDib(w, h);
    ASSERT_FALSE(d) << w << "x" << h;
    EXPECT_EQ(d.error().message, "DIB 尺寸非法: " + std::to_string(w) + "x" + std::to_string(h));
  }
  // Both limits at once, 1 and 16384, are still accepted. The bitmap is released by hand.
  auto d = newDib(1, 16384);
  ASSERT_TRUE(d) << d.error().message;
  d->free();
}

}  // namespace
}  // namespace snipwell
