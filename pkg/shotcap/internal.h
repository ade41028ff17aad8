#pragma once
// Shared inside the module and with its tests.
#include <cstddef>
#include <cstdint>

namespace shotcap {

// One pass over a top-down 32-bit section (blue, green, red, reserved) into RGB rows; answers
// how many pixels have (blue | green | red) above 8: none means a black screen.
uint64_t convertBGRXToRGB(const uint8_t* bgrx, size_t pixels, uint8_t* rgb);

}  // namespace shotcap
