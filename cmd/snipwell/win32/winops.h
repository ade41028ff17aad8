#pragma once
// The window operations the overlay, the pin window and the diagnostics share: z-order,
// foreground, DPI awareness, cursor, and the per-pixel-alpha surface of a layered window.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/shotwin/session.h"

namespace snipwell {

void assertTopmost(HWND w);
void forceForeground(HWND w);
void setCursorKind(bool cross);

struct mods {
  bool alt = false, ctrl = false, shift = false;
};
mods modsNow();

uint64_t tickNow();

// Calls visit for the top-level windows in z-order, front first, until it answers false. The
// list is taken before the first call, so a window that closes or moves in the z-order while
// the walk runs neither ends it early nor makes it circle (a GetWindow(GW_HWNDNEXT) walk does
// both). A visited window may have closed since: visit must expect any call on it to fail.
void forEachTopWindow(const std::function<bool(HWND)>& visit);

// One message of the thread's queue, removed: the quit message is only reported, another is
// translated and dispatched.
enum class pumped { Idle, Quit, Dispatched };
pumped pumpMessage();

// Registers a class of the program's module with no cursor and no background; true when it
// exists afterwards (also from an earlier call of this process).
bool registerWindowClass(const wchar_t* name, WNDPROC proc, UINT style);
// A topmost layered tool popup without title: the overlay and the pin window. state becomes
// the window's state (sys::win32::WindowState).
HWND createLayeredPopup(const wchar_t* className, int x, int y, int w, int h, void* state);

// The bitmap a layered window's frames are copied into (B, G, R, A premultiplied, top-down).
class layeredSurface {
 public:
  layeredSurface() = default;
  layeredSurface(const layeredSurface&) = delete;
  layeredSurface& operator=(const layeredSurface&) = delete;
  ~layeredSurface();

  // Failures are not tested here: put then fails.
  void make(int w, int h);
  // The frame (sampled when its size differs) shown in the window at (x, y); false when the
  // surface has no pixel memory, the frame no pixels, or UpdateLayeredWindow fails.
  bool put(HWND w, const shotwin::Frame& f, int x, int y);

  int w() const { return w_; }
  int h() const { return h_; }

 private:
  int w_ = 0, h_ = 0;
  HDC screen_ = nullptr, memDC_ = nullptr;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ old_ = nullptr;
  uint8_t* bits_ = nullptr;
};

}  // namespace snipwell
