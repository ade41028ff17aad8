// FromPNG of a 256 × 256 RGBA image (the largest icon) as a ratio to decoding the PNG alone.
// Run it with scripts/bench ico (an optimised build without sanitizers).
#include <cstdio>

#include "bench/common/best.h"
#include "pkg/ico/ico.h"
#include "pkg/sys/png.h"
#include "pkg/sys/png_testing.h"

using bench::best;

int main() {
  const int side = 256;
  // A soft gradient with noise and a transparent border, like icon art after anti-aliasing.
  sys::testing::PNGSpec spec{side, side, 6, 8, {}};
  uint32_t seed = 1;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      seed = seed * 1664525 + 1013904223;
      const bool edge = x < 8 || y < 8 || x >= side - 8 || y >= side - 8;
      spec.samples.insert(spec.samples.end(), {uint8_t(x), uint8_t(y), uint8_t((x + y) / 2 + (seed >> 29)),
                                               uint8_t(edge ? 0 : 128 + (seed >> 25))});
    }
  const std::string png = sys::testing::MakePNG(spec);

  size_t sink = 0;
  const int runs = 200;
  double decode = best(runs, [&] { sink += sys::DecodePNG(png, side)->pix.size(); });
  double convert = best(runs, [&] { sink += ico::FromPNG(png).size(); });
  const double ratio = convert / decode;
  std::printf("PNG %dx%d, %zu bytes; ICO %zu bytes (checksum %zu)\n", side, side, png.size(), ico::FromPNG(png).size(), sink);
  std::printf("decode alone: %.3f ms; FromPNG: %.3f ms; ratio %.2f\n", decode, convert, ratio);
  std::printf("goal: FromPNG within 1.5x of decoding alone: %s\n", ratio <= 1.5 ? "met" : "NOT MET");
  return ratio <= 1.5 ? 0 : 1;
}
