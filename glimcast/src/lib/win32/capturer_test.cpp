// The GDI capturer against the real desktop (under Wine: the test run's display).
#include <windows.h>

#include <gtest/gtest.h>

#include "glimcast/src/lib/capturer.h"
#include "glimcast/src/lib/win32/wtf8.h"
#include "pkg/testkit/win32/window.h"

namespace glimcast {
namespace {

// A visible top-level window for the length of a test.
class TestWindow {
 public:
  TestWindow(const wchar_t* title, DWORD ex_style = 0) {
    // A pop-up: Wine leaves it unmanaged, so destroying it does not wait for a window manager.
    hwnd_ = CreateWindowExW(ex_style, testkit::win32::WindowClass(L"GlimcastCapturerTest", true), title, WS_POPUP,
                            40, 40, 300, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    UpdateWindow(hwnd_);
    // No message loop runs in these tests, so the messages caused by creating and showing the
    // window are handled here.
    pump();
  }
  ~TestWindow() { Destroy(); }
  // A test may call this early and the destructor calls it again; the cleared handle makes the
  // second call skip DestroyWindow.
  void Destroy() {
    if (hwnd_) DestroyWindow(hwnd_);
    hwnd_ = nullptr;
    pump();
  }
  uint64_t id() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(hwnd_)); }
  HWND hwnd() const { return hwnd_; }

 private:
  // PeekMessageW does not wait, so this empties the queue and returns, where GetMessageW would
  // block.
  static void pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  }
  HWND hwnd_ = nullptr;
};

struct Grab {
  int frames = 0, errors = 0;
  // Starts as Temporary so that the first check for Permanent can only pass if the callback stored
  // it.
  CaptureError last_error = CaptureError::Temporary;
  uint32_t width = 0, height = 0;
  int stride = 0;
};

// The callback holds a reference to g, so the Grab must outlive the last CaptureFrame. Only the
// sizes are kept, not the pixels.
FrameCallback recorder(Grab& g) {
  return [&g](const CaptureResult& r) {
    if (r) {
      ++g.frames;
      g.width = r->width, g.height = r->height, g.stride = r->stride;
    } else {
      ++g.errors;
      g.last_error = r.error();
    }
  };
}

TEST(GdiCapturer, ScreensAreListedAndCaptured) {
  auto c = CreateDesktopCapturer(CapturerOptions{SourceType::Screen, true});
  ASSERT_TRUE(c);
  const auto screens = c->GetSourceList();
  ASSERT_FALSE(screens.empty());
  for (size_t i = 0; i < screens.size(); ++i) {
    // A screen's id is its place in the list, which is what SelectSource checks against the
    // monitor count.
    EXPECT_EQ(screens[i].id, i);
    EXPECT_FALSE(screens[i].title.empty());
  }
  Grab g;
  c->Start(recorder(g));
  // Without a selection: the whole virtual desktop.
  c->CaptureFrame();
  ASSERT_EQ(g.frames, 1);
  EXPECT_EQ(g.width, static_cast<uint32_t>(GetSystemMetrics(SM_CXVIRTUALSCREEN)));
  EXPECT_EQ(g.height, static_cast<uint32_t>(GetSystemMetrics(SM_CYVIRTUALSCREEN)));
  EXPECT_EQ(g.stride, static_cast<int>(g.width) * 4);
  EXPECT_TRUE(c->SelectSource(0));
  c->CaptureFrame();
  EXPECT_EQ(g.frames, 2);
  // One past the last index is the smallest id that must be refused.
  EXPECT_FALSE(c->SelectSource(screens.size()));
}

TEST(GdiCapturer, WindowsAreListedCapturedAndLost) {
  // Both windows are visible and titled; only the tool window style sets the second apart, so its
  // absence from the list tests that filter. The Chinese text and quotes test the title's
  // conversion to UTF-8.
  TestWindow shown(L"glimcast 窗口 \"测试\"");
  TestWindow tool(L"glimcast tool window", WS_EX_TOOLWINDOW);
  auto c = CreateDesktopCapturer(CapturerOptions{SourceType::Window, false});
  ASSERT_TRUE(c);
  bool found = false, tool_found = false;
  for (const CaptureSource& s : c->GetSourceList()) {
    EXPECT_FALSE(s.title.empty());
    if (s.id == shown.id()) {
      found = true;
      EXPECT_EQ(s.title, win32::Wtf8(L"glimcast 窗口 \"测试\""));
    }
    tool_found |= s.id == tool.id();
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(tool_found);

  Grab g;
  c->Start(recorder(g));
  c->CaptureFrame();  // nothing selected: no window to capture
  EXPECT_EQ(g.errors, 1);
  EXPECT_EQ(g.last_error, CaptureError::Permanent);

  ASSERT_TRUE(c->SelectSource(shown.id()));
  c->CaptureFrame();
  ASSERT_EQ(g.frames, 1);
  RECT r;
  GetWindowRect(shown.hwnd(), &r);
  EXPECT_EQ(g.width, static_cast<uint32_t>(r.right - r.left));
  EXPECT_EQ(g.height, static_cast<uint32_t>(r.bottom - r.top));

  // A resize shows in the next frame.
  SetWindowPos(shown.hwnd(), nullptr, 0, 0, 401, 233, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The size no longer matches the 300 by 200 bitmap of the frame before, so the capturer has to
  // make a new one.
  c->CaptureFrame();
  GetWindowRect(shown.hwnd(), &r);
  EXPECT_EQ(g.width, static_cast<uint32_t>(r.right - r.left));
  EXPECT_EQ(g.height, static_cast<uint32_t>(r.bottom - r.top));

  // Saved first because Destroy clears the handle, after which id() would return 0.
  const uint64_t gone = shown.id();
  shown.Destroy();
  // The selection still holds the old handle, which IsWindow now rejects, so no frame is produced.
  c->CaptureFrame();
  EXPECT_EQ(g.last_error, CaptureError::Permanent);
  EXPECT_FALSE(c->SelectSource(gone));
}

}  // namespace
}  // namespace glimcast

namespace glimcast {
namespace {

TEST(Wtf8, KeepsValidTextAndMarksLoneSurrogates) {
  EXPECT_EQ(win32::Wtf8(L"a\u00e9\u4e2d"), "a\xc3\xa9\xe4\xb8\xad");
  const wchar_t pair[] = {0xD83D, 0xDE00, 0};
  // The pair joins to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
  EXPECT_EQ(win32::Wtf8(pair), "\xf0\x9f\x98\x80");
  const wchar_t lone[] = {L'x', 0xD800, L'y', 0};
  const std::string w = win32::Wtf8(lone);
  // 0xD800 splits into 0xE0 | 0xD, 0x80 | 0x20 and 0x80 | 0, giving ED A0 80, while its neighbours
  // stay plain ASCII.
  EXPECT_EQ(w, "x\xed\xa0\x80y");
  EXPECT_FALSE(text::ValidUTF8(w));
}

}  // namespace
}  // namespace glimcast
