#pragma once
// The header of a 32-bit top-down DIB section: rows start at the top, B, G, R and an unused byte
// per pixel, no palette.
#include <windows.h>

namespace sys::win32 {

inline BITMAPINFO TopDownDibInfo(int w, int h) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;  // negative: top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}

}  // namespace sys::win32
