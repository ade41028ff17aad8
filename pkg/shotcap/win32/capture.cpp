// The screen freeze on Windows: one BitBlt of the whole virtual desktop into a top-down section,
// in physical pixels (the thread is per-monitor DPI aware for the call).
#include <windows.h>

#include <fmt/format.h>

#include <vector>

#include "pkg/shotcap/internal.h"
#include "pkg/shotcap/shotcap.h"
#include "pkg/shotcap/texts.h"
#include "pkg/sys/png.h"
#include "pkg/sys/win32/dib.h"
#include "pkg/sys/win32/dpi.h"
#include "pkg/sys/win32/wide.h"

namespace shotcap {

// Each resource gets a guard as soon as it is acquired, and the guards run in reverse: the old
// bitmap is selected back, the section deleted, the memory DC deleted, the screen DC released.
// That order matters because a bitmap should not be deleted while it is selected into a DC.
zum::Result<std::string> grabVirtualScreenPNG(int left, int top, int width, int height) {
  HDC screen = GetDC(nullptr);
  if (!screen) return zum::Fail(texts::kNoScreenDC);
  struct ScreenDC {
    HDC dc;
    ~ScreenDC() { ReleaseDC(nullptr, dc); }
  } screenGuard{screen};
  HDC mem = CreateCompatibleDC(screen);
  if (!mem) return zum::Fail(texts::kNoMemoryDC);
  struct MemDC {
    HDC dc;
    ~MemDC() { DeleteDC(dc); }
  } memGuard{mem};
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(width, height);
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The guard does not exist yet, so a section that came without its pixel pointer is deleted by
  // hand.
  if (!section || !bits) {
    if (section) DeleteObject(section);
    return zum::Fail(texts::kNoDIB);
  }
  struct Section {
    HBITMAP bmp;
    ~Section() { DeleteObject(bmp); }
  } sectionGuard{section};
  HGDIOBJ replaced = SelectObject(mem, section);
  struct Selected {
    HDC dc;
    HGDIOBJ old;
    ~Selected() { SelectObject(dc, old); }
  } selectGuard{mem, replaced};
  // The source origin is left, top, which may be negative, while the copy lands at 0, 0.
  // CAPTUREBLT brings in layered windows too.
  if (!BitBlt(mem, 0, 0, width, height, screen, left, top, 0x40CC0020))  // SRCCOPY | CAPTUREBLT
    return zum::Fail(fmt::format(texts::kBitBltFailed, sys::win32::ErrorSentence(GetLastError())));
  // GDI may batch its drawing calls, so the batch is flushed before the pixels are read directly
  // through bits.
  GdiFlush();

  // Widened before multiplying, since the product of two ints could overflow.
  const size_t pixels = size_t(uint64_t(width) * uint64_t(height));
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(pixels * 3);
  } catch (const std::bad_alloc&) {
    // Running out of memory for the RGB copy becomes an ordinary error result instead of an
    // exception.
    return zum::Fail(fmt::format(texts::kEncodeFailed, "out of memory"));
  }
  if (convertBGRXToRGB(static_cast<const uint8_t*>(bits), pixels, rgb.data()) == 0) return zum::Fail(texts::kAllBlack);
  auto png = sys::EncodePNG(rgb.data(), width, height, 3, 1);
  if (!png) return zum::Fail(fmt::format(texts::kEncodeFailed, png.error().message));
  return std::move(*png);
}

zum::Result<std::vector<FrozenShot>> Capture() {
  // Each capture runs on the calling thread from start to end, so the thread is the pin.
  const sys::win32::PhysicalPixels physical;
  // Read only after physical is in place, so that the metrics are in physical pixels. Left and top
  // are negative when a monitor lies left of or above the primary one.
  const int32_t left = GetSystemMetrics(SM_XVIRTUALSCREEN), top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int32_t width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  // GetSystemMetrics returns 0 on failure, so this also catches a failed query.
  if (width < 1 || height < 1) return zum::Fail(fmt::format(texts::kNoVirtualScreen, width, height));
  auto png = grabVirtualScreenPNG(left, top, width, height);
  if (!png) return std::unexpected(png.error());
  // Scale is 1 because position, size and image are all in physical pixels.
  return std::vector<FrozenShot>{{double(left), double(top), double(width), double(height), 1, std::move(*png)}};
}

}  // namespace shotcap
