/*
 * Reorders four-byte pixels into packed RGB and counts the lit ones in the same pass.
 */
#include "pkg/shotcap/internal.h"

namespace shotcap {

uint64_t convertBGRXToRGB(const uint8_t* bgrx, size_t pixels, uint8_t* rgb) {
  uint64_t lit = 0;
  for (size_t i = 0; i < pixels; ++i, bgrx += 4, rgb += 3) {
    const uint8_t b = bgrx[0], g = bgrx[1], r = bgrx[2];
    rgb[0] = r, rgb[1] = g, rgb[2] = b;
    // The channels are ORed, not compared one by one, so (8, 1, 0) gives 9 and counts as lit.
    lit += (b | g | r) > 8;
  }
  return lit;
}

}  // namespace shotcap
