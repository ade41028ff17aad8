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

namespace shotcap {

namespace {

// Procedures looked up by name on first use: older systems lack some of them.
template <class F>
F proc(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

struct Procs {
  using SetCtx = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  SetCtx setThreadDpiAwarenessContext = proc<SetCtx>(L"user32.dll", "SetThreadDpiAwarenessContext");
  decltype(&::GetSystemMetrics) getSystemMetrics = proc<decltype(&::GetSystemMetrics)>(L"user32.dll", "GetSystemMetrics");
  decltype(&::GetDC) getDC = proc<decltype(&::GetDC)>(L"user32.dll", "GetDC");
  decltype(&::ReleaseDC) releaseDC = proc<decltype(&::ReleaseDC)>(L"user32.dll", "ReleaseDC");
  decltype(&::CreateCompatibleDC) createCompatibleDC = proc<decltype(&::CreateCompatibleDC)>(L"gdi32.dll", "CreateCompatibleDC");
  decltype(&::DeleteDC) deleteDC = proc<decltype(&::DeleteDC)>(L"gdi32.dll", "DeleteDC");
  decltype(&::CreateDIBSection) createDIBSection = proc<decltype(&::CreateDIBSection)>(L"gdi32.dll", "CreateDIBSection");
  decltype(&::DeleteObject) deleteObject = proc<decltype(&::DeleteObject)>(L"gdi32.dll", "DeleteObject");
  decltype(&::SelectObject) selectObject = proc<decltype(&::SelectObject)>(L"gdi32.dll", "SelectObject");
  decltype(&::BitBlt) bitBlt = proc<decltype(&::BitBlt)>(L"gdi32.dll", "BitBlt");
  decltype(&::GdiFlush) gdiFlush = proc<decltype(&::GdiFlush)>(L"gdi32.dll", "GdiFlush");
};

const Procs& procs() {
  static const Procs p;
  return p;
}

// Each capture runs on the calling thread from start to end, so the thread is the pin; the
// DPI context is put back on every way out (Wine answers 0: nothing to put back).
class PhysicalPixels {
 public:
  PhysicalPixels() {
    if (procs().setThreadDpiAwarenessContext)
      previous_ = procs().setThreadDpiAwarenessContext(reinterpret_cast<DPI_AWARENESS_CONTEXT>(intptr_t(-4)));
  }
  ~PhysicalPixels() {
    if (previous_) procs().setThreadDpiAwarenessContext(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

std::string lastErrorText() {
  const DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, int(n), nullptr, 0, nullptr, nullptr);
    out.resize(len);
    WideCharToMultiByte(CP_UTF8, 0, buf, int(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  return out.empty() ? fmt::format("error {}", code) : out;
}

}  // namespace

zum::Result<std::string> grabVirtualScreenPNG(int left, int top, int width, int height) {
  const Procs& p = procs();
  HDC screen = p.getDC ? p.getDC(nullptr) : nullptr;
  if (!screen) return zum::Fail(texts::kNoScreenDC);
  struct ScreenDC {
    HDC dc;
    ~ScreenDC() { procs().releaseDC(nullptr, dc); }
  } screenGuard{screen};
  HDC mem = p.createCompatibleDC(screen);
  if (!mem) return zum::Fail(texts::kNoMemoryDC);
  struct MemDC {
    HDC dc;
    ~MemDC() { procs().deleteDC(dc); }
  } memGuard{mem};
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(width, height);
  void* bits = nullptr;
  HBITMAP section = p.createDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!section || !bits) {
    if (section) p.deleteObject(section);
    return zum::Fail(texts::kNoDIB);
  }
  struct Section {
    HBITMAP bmp;
    ~Section() { procs().deleteObject(bmp); }
  } sectionGuard{section};
  HGDIOBJ replaced = p.selectObject(mem, section);
  struct Selected {
    HDC dc;
    HGDIOBJ old;
    ~Selected() { procs().selectObject(dc, old); }
  } selectGuard{mem, replaced};
  if (!p.bitBlt(mem, 0, 0, width, height, screen, left, top, 0x40CC0020))  // SRCCOPY | CAPTUREBLT
    return zum::Fail(fmt::format(texts::kBitBltFailed, lastErrorText()));
  p.gdiFlush();

  const size_t pixels = size_t(uint64_t(width) * uint64_t(height));
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(pixels * 3);
  } catch (const std::bad_alloc&) {
    return zum::Fail(fmt::format(texts::kEncodeFailed, "out of memory"));
  }
  if (convertBGRXToRGB(static_cast<const uint8_t*>(bits), pixels, rgb.data()) == 0) return zum::Fail(texts::kAllBlack);
  auto png = sys::EncodePNG(rgb.data(), width, height, 3, 1);
  if (!png) return zum::Fail(fmt::format(texts::kEncodeFailed, png.error().message));
  return std::move(*png);
}

zum::Result<std::vector<FrozenShot>> Capture() {
  PhysicalPixels physical;
  const Procs& p = procs();
  if (!p.getSystemMetrics) return zum::Fail(fmt::format(texts::kNoVirtualScreen, 0, 0));
  const int32_t left = p.getSystemMetrics(SM_XVIRTUALSCREEN), top = p.getSystemMetrics(SM_YVIRTUALSCREEN);
  const int32_t width = p.getSystemMetrics(SM_CXVIRTUALSCREEN), height = p.getSystemMetrics(SM_CYVIRTUALSCREEN);
  if (width < 1 || height < 1) return zum::Fail(fmt::format(texts::kNoVirtualScreen, width, height));
  auto png = grabVirtualScreenPNG(left, top, width, height);
  if (!png) return std::unexpected(png.error());
  return std::vector<FrozenShot>{{double(left), double(top), double(width), double(height), 1, std::move(*png)}};
}

}  // namespace shotcap
