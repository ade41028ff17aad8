/*
 * Measures text with GDI and renders it white on black into a bitmap, from which the ink mask is
 * taken. Raster looks in the cache first and renders only on a miss; rendering measures the text
 * again to size its bitmap. Small owner structs release the GDI handles, and their nesting
 * matters: a selection must end before its object is deleted.
 */
#include "cmd/snipwell/win32/gditext.h"

#include <new>
#include <string>

#include "cmd/snipwell/win32/picker.h"
#include "pkg/sys/win32/dib.h"

namespace snipwell {

namespace {

// Each handle taken is given back on every way out.
struct memDC {
  HDC dc;
  explicit memDC(HDC compatible) : dc(CreateCompatibleDC(compatible)) {}
  ~memDC() {
    if (dc) DeleteDC(dc);
  }
  memDC(const memDC&) = delete;
  memDC& operator=(const memDC&) = delete;
};

// Must go out of scope before both the context and the selected object do.
struct selected {
  HDC dc;
  HGDIOBJ previous;
  selected(HDC d, HGDIOBJ obj) : dc(d), previous(SelectObject(d, obj)) {}
  ~selected() {
    if (previous && previous != HGDI_ERROR) SelectObject(dc, previous);
  }
  selected(const selected&) = delete;
  selected& operator=(const selected&) = delete;
};

struct gdiObject {
  HGDIOBJ obj;
  ~gdiObject() {
    if (obj) DeleteObject(obj);
  }
};

struct screenDC {
  HDC dc = GetDC(nullptr);
  ~screenDC() {
    if (dc) ReleaseDC(nullptr, dc);
  }
};

}  // namespace

HFONT fontFor(double size) {
  // A negative height asks for the character height; a positive one would include the internal
  // leading and give smaller glyphs.
  return CreateFontW(-fontHeight(size), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, nullptr);
}

textExtent gdiTextExtent(std::string_view text, double size) {
  if (text.empty()) return {};
  const auto wide = utf16Ptr(text);
  // GDI takes the length as an int, hence the upper bound before the cast below.
  if (!wide || wide->size() > size_t(INT32_MAX)) return {};
  // A context compatible with the screen is enough for measuring; no bitmap is needed.
  memDC dc(nullptr);
  if (!dc.dc) return {};
  gdiObject font{fontFor(size)};
  if (!font.obj) return {};
  SIZE sz{};
  {
    // The font goes back out of the context before it is deleted.
    selected sel(dc.dc, font.obj);
    if (!GetTextExtentPoint32W(dc.dc, wide->c_str(), int(wide->size()), &sz)) return {};
  }
  return {int(sz.cx), int(sz.cy)};
}

std::optional<shotwin::TextMask> gdiRenderMask(std::string_view text, double size) {
  if (text.empty()) return std::nullopt;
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
  gdiObject bmp{CreateDIBSection(screen.dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0)};
  if (!bmp.obj || !bits) return std::nullopt;
  {
    // On leaving, the font is deselected and deleted before the bitmap is deselected, and bmp
    // itself outlives both blocks.
    selected selBmp(dc.dc, bmp.obj);
    gdiObject font{fontFor(size)};
    if (!font.obj) return std::nullopt;
    {
      selected selFont(dc.dc, font.obj);
      // A transparent background leaves the section's initial zero bytes black, so only the glyphs
      // add ink.
      SetBkMode(dc.dc, TRANSPARENT);
      SetTextColor(dc.dc, RGB(255, 255, 255));
      // The offset of 4 is half of the 8 that maskSizeFor adds, which centres the extent in the
      // mask.
      TextOutW(dc.dc, 4, 4, wide->c_str(), int(wide->size()));
      GdiFlush();
    }
  }
  // bits belongs to bmp, so the ink must be copied out before this function returns.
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
    // Returned as a copy, because a later put may evict the entry the pointer refers to.
    if (const auto* m = cache_.find(key)) return *m;
    auto mask = gdiRenderMask(text, size);
    if (!mask) return {};
    // The cache gets a copy and its answer is ignored: the mask is still returned when it could
    // not be stored.
    cache_.put(key, *mask);
    return std::move(*mask);
  } catch (const std::bad_alloc&) {
    return {};
  }
}

// nothrow makes a failed allocation a null pointer, which the caller must check.
std::unique_ptr<gdiText> newGdiText() { return std::unique_ptr<gdiText>(new (std::nothrow) gdiText()); }

}  // namespace snipwell
