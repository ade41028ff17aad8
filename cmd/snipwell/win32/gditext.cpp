#include "cmd/snipwell/win32/gditext.h"

#include <new>
#include <string>

#include "cmd/snipwell/win32/picker.h"
#include "cmd/snipwell/win32/procs.h"

namespace snipwell {

namespace {

struct Procs {
  decltype(&::CreateFontW) createFontW = proc<decltype(&::CreateFontW)>(L"gdi32.dll", "CreateFontW");
  decltype(&::CreateCompatibleDC) createCompatibleDC =
      proc<decltype(&::CreateCompatibleDC)>(L"gdi32.dll", "CreateCompatibleDC");
  decltype(&::DeleteDC) deleteDC = proc<decltype(&::DeleteDC)>(L"gdi32.dll", "DeleteDC");
  decltype(&::SelectObject) selectObject = proc<decltype(&::SelectObject)>(L"gdi32.dll", "SelectObject");
  decltype(&::DeleteObject) deleteObject = proc<decltype(&::DeleteObject)>(L"gdi32.dll", "DeleteObject");
  decltype(&::GetTextExtentPoint32W) getTextExtentPoint32W =
      proc<decltype(&::GetTextExtentPoint32W)>(L"gdi32.dll", "GetTextExtentPoint32W");
  decltype(&::CreateDIBSection) createDIBSection =
      proc<decltype(&::CreateDIBSection)>(L"gdi32.dll", "CreateDIBSection");
  decltype(&::SetBkMode) setBkMode = proc<decltype(&::SetBkMode)>(L"gdi32.dll", "SetBkMode");
  decltype(&::SetTextColor) setTextColor = proc<decltype(&::SetTextColor)>(L"gdi32.dll", "SetTextColor");
  decltype(&::TextOutW) textOutW = proc<decltype(&::TextOutW)>(L"gdi32.dll", "TextOutW");
  decltype(&::GdiFlush) gdiFlush = proc<decltype(&::GdiFlush)>(L"gdi32.dll", "GdiFlush");
  decltype(&::GetDC) getDC = proc<decltype(&::GetDC)>(L"user32.dll", "GetDC");
  decltype(&::ReleaseDC) releaseDC = proc<decltype(&::ReleaseDC)>(L"user32.dll", "ReleaseDC");

  bool text() const {
    return createFontW && createCompatibleDC && deleteDC && selectObject && deleteObject && getTextExtentPoint32W;
  }
  bool render() const {
    return text() && createDIBSection && setBkMode && setTextColor && textOutW && gdiFlush && getDC && releaseDC;
  }
};

const Procs& procs() {
  static const Procs p;
  return p;
}

// Each handle taken is given back on every way out.
struct memDC {
  HDC dc;
  explicit memDC(HDC compatible) : dc(procs().createCompatibleDC(compatible)) {}
  ~memDC() {
    if (dc) procs().deleteDC(dc);
  }
  memDC(const memDC&) = delete;
  memDC& operator=(const memDC&) = delete;
};

struct selected {
  HDC dc;
  HGDIOBJ previous;
  selected(HDC d, HGDIOBJ obj) : dc(d), previous(procs().selectObject(d, obj)) {}
  ~selected() {
    if (previous && previous != HGDI_ERROR) procs().selectObject(dc, previous);
  }
  selected(const selected&) = delete;
  selected& operator=(const selected&) = delete;
};

struct gdiObject {
  HGDIOBJ obj;
  ~gdiObject() {
    if (obj) procs().deleteObject(obj);
  }
};

struct screenDC {
  HDC dc = procs().getDC(nullptr);
  ~screenDC() {
    if (dc) procs().releaseDC(nullptr, dc);
  }
};

}  // namespace

HFONT fontFor(double size) {
  if (!procs().createFontW) return nullptr;
  return procs().createFontW(-fontHeight(size), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             nullptr);
}

textExtent gdiTextExtent(std::string_view text, double size) {
  if (text.empty() || !procs().text()) return {};
  const auto wide = utf16Ptr(text);
  if (!wide || wide->size() > size_t(INT32_MAX)) return {};
  memDC dc(nullptr);
  if (!dc.dc) return {};
  gdiObject font{fontFor(size)};
  if (!font.obj) return {};
  SIZE sz{};
  {
    // The font goes back out of the context before it is deleted.
    selected sel(dc.dc, font.obj);
    if (!procs().getTextExtentPoint32W(dc.dc, wide->c_str(), int(wide->size()), &sz)) return {};
  }
  return {int(sz.cx), int(sz.cy)};
}

std::optional<shotwin::TextMask> gdiRenderMask(std::string_view text, double size) {
  if (text.empty() || !procs().render()) return std::nullopt;
  const textExtent ext = gdiTextExtent(text, size);
  const auto ms = maskSizeFor(ext.cx, ext.cy);
  if (!ms) return std::nullopt;
  const auto wide = utf16Ptr(text);
  if (!wide) return std::nullopt;

  screenDC screen;
  if (!screen.dc) return std::nullopt;
  memDC dc(screen.dc);
  if (!dc.dc) return std::nullopt;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = ms->w;
  bi.bmiHeader.biHeight = -ms->h;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  gdiObject bmp{procs().createDIBSection(screen.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0)};
  if (!bmp.obj || !bits) return std::nullopt;
  {
    selected selBmp(dc.dc, bmp.obj);
    gdiObject font{fontFor(size)};
    if (!font.obj) return std::nullopt;
    {
      selected selFont(dc.dc, font.obj);
      procs().setBkMode(dc.dc, TRANSPARENT);
      procs().setTextColor(dc.dc, RGB(255, 255, 255));
      procs().textOutW(dc.dc, 4, 4, wide->c_str(), int(wide->size()));
      procs().gdiFlush();
    }
  }
  return maskFromBGRA(static_cast<const uint8_t*>(bits), ms->w, ms->h);
}

shotwin::TextSize gdiText::Measure(std::string_view text, double size) {
  const textExtent e = gdiTextExtent(text, size);
  return {double(e.cx), double(e.cy)};
}

shotwin::TextMask gdiText::Raster(std::string_view text, double size) {
  // A failed allocation is "no mask": an exception would end the session.
  try {
    const std::string key = textCacheKey(text, size);
    if (const auto* m = cache_.find(key)) return *m;
    auto mask = gdiRenderMask(text, size);
    if (!mask) return {};
    cache_.put(key, *mask);
    return std::move(*mask);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

std::unique_ptr<gdiText> newGdiText() { return std::unique_ptr<gdiText>(new (std::nothrow) gdiText()); }

}  // namespace snipwell
