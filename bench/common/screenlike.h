#pragma once
// A screen-like RGB image for the image benchmarks: rows of 3 bytes per pixel, top-down.
#include <cstdint>
#include <vector>

namespace bench {

// Flat window backgrounds, title bars, rows of text-like marks and a photo-like region.
inline std::vector<uint8_t> screenLike(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525 + 1013904223;
      uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
      uint8_t r = 32, g = 96, b = 160;  // desktop
      if (x > 200 && x < 2400 && y > 150 && y < 1800) {
        r = g = b = 245;  // a window
        if (y < 190) r = 60, g = 70, b = 90;  // its title bar
        else if ((y / 24) % 2 == 0 && (y % 24) > 6 && (y % 24) < 18 && (x / 9) % 11 != 0 && (seed >> 30) == 0)
          r = g = b = 30;  // text
      }
      if (x > 2500 && x < 3700 && y > 300 && y < 1500) {  // a photo
        r = uint8_t(x / 5 + (seed >> 28)), g = uint8_t(y / 5 + (seed >> 29)), b = uint8_t((x + y) / 9);
      }
      p[0] = r, p[1] = g, p[2] = b;
    }
  return rgb;
}

}  // namespace bench
