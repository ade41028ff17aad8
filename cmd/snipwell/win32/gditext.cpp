#include "cmd/snipwell/win32/gditext.h"

#include <new>
#include <string>

#include "cmd/snipwell/win32/picker.h"
#include "cmd/snipwell/win32/procs.h"
#include "pkg/sys/win32/dib.h"

namespace snipwell {

namespace {

// Whether the system has every procedure that measuring text, and drawing it, call.
bool canMeasure() {
  const Procs& p = procs();
  return p.CreateFontW && p.CreateCompatibleDC && p.DeleteDC && p.SelectObject && p.DeleteObject &&
         p.GetTextExtentPoint32W;
}
bool canDraw() {
  const Procs& p = procs();
  return canMeasure() && p.CreateDIBSection && p.SetBkMode && p.SetTextColor && p.TextOutW && p.GdiFlush && p.GetDC &&
         p.ReleaseDC;
}

// Each handle taken is given back on every way out.
struct memDC {
  HDC dc;
  explicit memDC(HDC compatible) : dc(procs().CreateCompatibleDC(compatible)) {}
  ~memDC() {
    if (dc) procs().DeleteDC(dc);
  }
  memDC(const memDC&) = delete;
  memDC& operator=(const memDC&) = delete;
};

struct selected {
  HDC dc;
  HGDIOBJ previous;
  selected(HDC d, HGDIOBJ obj) : dc(d), previous(procs().SelectObject(d, obj)) {}
  ~selected() {
    if (previous && previous != HGDI_ERROR) procs().SelectObject(dc, previous);
  }
  selected(const selected&) = delete;
  selected& operator=(const selected&) = delete;
};

struct gdiObject {
  HGDIOBJ obj;
  ~gdiObject() {
    if (obj) procs().DeleteObject(obj);
  }
};

struct screenDC {
  HDC dc = procs().GetDC(nullptr);
  ~screenDC() {
    if (dc) procs().ReleaseDC(nullptr, dc);
  }
};

}  // namespace

HFONT fontFor(double size) {
  if (!procs().CreateFontW) return nullptr;
  return procs().CreateFontW(-fontHeight(size), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                             nullptr);
}

textExtent gdiTextExtent(std::string_view text, double size) {
  if (text.empty() || !canMeasure()) return {};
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
    if (!procs().GetTextExtentPoint32W(dc.dc, wide->c_str(), int(wide->size()), &sz)) return {};
  }
  return {int(sz.cx), int(sz.cy)};
}

std::optional<shotwin::TextMask> gdiRenderMask(std::string_view text, double size) {
  if (text.empty() || !canDraw()) return std::nullopt;
  const textExtent ext = gdiTextExtent(text, size);
  const auto ms = maskSizeFor(ext.cx, ext.cy);
  if (!ms) return std::nullopt;
  const auto wide = utf16Ptr(text);
  if (!wide) return std::nullopt;

  screenDC screen;
  if (!screen.dc) return std::nullopt;
  memDC dc(screen.dc);
  if (!dc.dc) return std::nullopt;
  const BITMAPINFO bi = sys::win32::TopDownDibInfo(ms->w, ms->h);
  void* bits = nullptr;
  gdiObject bmp{procs().CreateDIBSection(screen.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0)};
  if (!bmp.obj || !bits) return std::nullopt;
  {
    selected selBmp(dc.dc, bmp.obj);
    gdiObject font{fontFor(size)};
    if (!font.obj) return std::nullopt;
    {
      selected selFont(dc.dc, font.obj);
      procs().SetBkMode(dc.dc, TRANSPARENT);
      procs().SetTextColor(dc.dc, RGB(255, 255, 255));
      procs().TextOutW(dc.dc, 4, 4, wide->c_str(), int(wide->size()));
      procs().GdiFlush();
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
