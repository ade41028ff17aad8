#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "pkg/ico/ico.h"
#include "pkg/sys/png_testing.h"

namespace {

struct RGB {
  int r, g, b;
};

// Draws an icon of the colour over white, as the tray does, and reads back what the screen would
// show in its middle. One corner is opaque black: an icon whose every alpha is zero counts as
// one without alpha, drawn through its mask.
RGB drawnOverWhite(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  const int side = 16;
  sys::testing::PNGSpec png{side, side, 6, 8, {0, 0, 0, 255}};
  for (int i = 1; i < side * side; ++i) png.samples.insert(png.samples.end(), {r, g, b, a});
  const std::string icoBytes = ico::FromPNG(sys::testing::MakePNG(png));
  auto* res = reinterpret_cast<BYTE*>(const_cast<char*>(icoBytes.data())) + 22;
  HICON icon = CreateIconFromResourceEx(res, static_cast<DWORD>(icoBytes.size() - 22), TRUE, 0x00030000, side, side, LR_DEFAULTCOLOR);
  if (!icon) return {-1, -1, -1};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = side;
  bi.bmiHeader.biHeight = -side;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bmp);
  std::memset(bits, 0xff, side * side * 4);
  DrawIconEx(dc, 0, 0, icon, side, side, 0, nullptr, DI_NORMAL);
  GdiFlush();
  const uint8_t* p = static_cast<const uint8_t*>(bits) + (side / 2 * side + side / 2) * 4;
  RGB got{p[2], p[1], p[0]};
  SelectObject(dc, old);
  DeleteObject(bmp);
  DeleteDC(dc);
  DestroyIcon(icon);
  return got;
}

TEST(IconDrawn, BlendsStraightAlphaOverTheBackground) {
  const struct {
    const char* name;
    uint8_t r, g, b, a;
    RGB want;
  } cases[] = {
      {"half white", 255, 255, 255, 128, {255, 255, 255}},
      {"half black", 0, 0, 0, 128, {127, 127, 127}},
      {"half red", 255, 0, 0, 128, {255, 127, 127}},
      {"opaque blue", 0, 0, 255, 255, {0, 0, 255}},
      {"transparent", 200, 10, 10, 0, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RGB got = drawnOverWhite(c.r, c.g, c.b, c.a);
    ASSERT_NE(got.r, -1) << "CreateIconFromResourceEx failed: " << GetLastError();
    EXPECT_LE(std::abs(got.r - c.want.r), 2) << got.r;
    EXPECT_LE(std::abs(got.g - c.want.g), 2) << got.g;
    EXPECT_LE(std::abs(got.b - c.want.b), 2) << got.b;
  }
}

}  // namespace
