#pragma once
// A deterministic text engine for tests: every character is a solid box of 0.5 × size by size,
// rastered as mask bytes of 255 (one byte per canvas unit).
#include <cmath>

#include "pkg/shotwin/host.h"

namespace shotwin::testutil {

class FakeText : public TextEngine {
 public:
  int measures = 0, rasters = 0;
  TextSize Measure(std::string_view text, double size) override {
    ++measures;
    return {std::floor(size * 0.5) * double(chars(text)), std::floor(size)};
  }
  TextMask Raster(std::string_view text, double size) override {
    ++rasters;
    TextMask m;
    m.W = int(std::floor(size * 0.5)) * chars(text);
    m.H = int(std::floor(size));
    m.Mask.assign(size_t(m.W) * size_t(m.H), 255);
    return m;
  }

 private:
  static int chars(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  }
};

}  // namespace shotwin::testutil
