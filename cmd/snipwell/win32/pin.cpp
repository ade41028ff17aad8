/*
 * Shows one PNG in a borderless topmost window that can be dragged and that Escape or a double
 * click closes. runPin loads the image, creates the window with a pinState as its state and pumps
 * messages until pinProc sets quit. The pinState lives on runPin's stack, so the window must lose
 * its pointer before runPin returns.
 */
#include <fmt/format.h>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/shots.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/overlay.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/win32/dpi.h"
#include "pkg/sys/win32/wide.h"
#include "pkg/sys/win32/windowstate.h"

namespace snipwell {

namespace {

inline constexpr const wchar_t* kPinClass = L"CorvaneShotPinWindow";
struct pinState {
  shotwin::ImagePtr img;
  layeredSurface surface;
  bool quit = false;
  bool dragging = false;
  // Cursor and window corner at the button press, both in screen pixels.
  POINT dragCursor{}, dragCorner{};
};

// An image that gives no frame leaves the window as it is.
void showAt(pinState& p, HWND w, int x, int y) {
  auto f = frameFromImage(*p.img);
  if (f) p.surface.put(w, *f, x, y);
}

LRESULT CALLBACK pinProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  pinState* p = sys::win32::WindowState<pinState>(w, msg, lp);
  if (!p) return DefWindowProcW(w, msg, wp, lp);
  switch (msg) {
    case WM_DESTROY:
      // Covers closing by other means, such as Alt+F4: DefWindowProcW then destroys the window,
      // and this flag ends runPin's loop.
      p->quit = true;
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) {
        p->quit = true;
        DestroyWindow(w);
      }
      return 0;
    // Arrives only because the class is registered with CS_DBLCLKS; the first click has already
    // started and ended a drag.
    case WM_LBUTTONDBLCLK:
      p->quit = true;
      DestroyWindow(w);
      return 0;
    case WM_LBUTTONDOWN: {
      p->dragging = true;
      GetCursorPos(&p->dragCursor);
      RECT r{};
      GetWindowRect(w, &r);
      p->dragCorner = {r.left, r.top};
      SetCapture(w);
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!p->dragging) return 0;
      POINT now{};
      GetCursorPos(&now);
      // Measured from the press rather than from the last move, so skipped moves add no error: a
      // corner at 100, pressed at 150 with the cursor now at 170, goes to 120.
      const int x = p->dragCorner.x + (now.x - p->dragCursor.x), y = p->dragCorner.y + (now.y - p->dragCursor.y);
      SetWindowPos(w, HWND_TOP, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
      showAt(*p, w, x, y);
      return 0;
    }
    case WM_LBUTTONUP:
      p->dragging = false;
      ReleaseCapture();
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

zum::Result<shotwin::ImagePtr> loadPin(const std::string& path) {
  auto data = sys::ReadFile(path);
  if (!data) return zum::Fail(fmt::format(texts::kPinUnreadable, data.error().message));
  auto img = decodePNGImage(*data);
  if (!img) return zum::Fail(fmt::format(texts::kPinNotPNG, img.error().message));
  if ((*img)->Width() <= 0 || (*img)->Height() <= 0) return zum::Fail(texts::kPinBadSize);
  return *img;
}

}  // namespace

int runPin(const options& o, const Streams& io) {
  auto img = loadPin(o.pin);
  if (!img) {
    io.Error(img.error().message);
    return kExitError;
  }
  sys::win32::UsePhysicalPixels();
  pinState st;
  st.img = std::move(*img);

  // Its result is not looked at: window creation reports the failure.
  registerWindowClass(kPinClass, pinProc, CS_DBLCLKS);
  const int x = saturate32(o.at.X), y = saturate32(o.at.Y), w = st.img->Width(), h = st.img->Height();
  HWND win = createLayeredPopup(kPinClass, x, y, w, h, &st);
  if (!win) {
    io.Error(fmt::format(texts::kPinWindow, sys::win32::ErrorSentence(GetLastError())));
    return kExitError;
  }
  st.surface.make(w, h);
  showAt(st, win, x, y);
  ShowWindow(win, SW_SHOW);
  assertTopmost(win);
  forceForeground(win);

  while (!st.quit) {
    if (pumped p = pumpMessage(); p == pumped::Quit) break;
    else if (p == pumped::Dispatched) continue;
    // Sleeps only when the queue is empty, so a drag is not slowed down.
    Sleep(6);
  }
  sys::win32::SetWindowState<pinState>(win, nullptr);  // a quit message ends the loop with the window still there
  return kExitDone;
}

}  // namespace snipwell
