#pragma once
// The frozen desktop: one still image of the whole virtual screen in physical pixels, taken
// before the screenshot program starts so that the user selects on what was there.
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace shotcap {

// One frozen image placed on the virtual desktop (desktop pixels; X and Y may be negative).
struct FrozenShot {
  double X = 0, Y = 0, W = 0, H = 0;
  double Scale = 1;  // image pixels per desktop pixel
  std::string PNG;
};

// Windows: one shot covering every monitor, RGB 8-bit PNG at zlib's fastest level. Other
// systems have no desktop capture and report an empty virtual screen.
zum::Result<std::vector<FrozenShot>> Capture();

}  // namespace shotcap
