#pragma once
// What the annotation session needs from the program around it. The host implements the three
// interfaces; the session calls them synchronously on the overlay window's thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/image.h"

namespace shotwin {

// One frozen screen image on the canvas.
struct Shot {
  shotwin::Rect Rect;  // where the image lies on the canvas
  double Scale = 1;    // image pixels per canvas unit
  ImagePtr Img;        // may be absent
};

struct PickResult {
  shotwin::Rect Rect;
  std::string Title;
  bool Found = false;
};

// What window or control lies under a canvas point.
class Picker {
 public:
  virtual ~Picker() = default;
  virtual PickResult Pick(double x, double y) = 0;
};

// The own content of a picked window: an image covering exactly the given rectangle at the
// given scale, or null when there is none.
class RegionSource {
 public:
  virtual ~RegionSource() = default;
  virtual ImagePtr CompleteRegion(const Rect& selection, double scale) = 0;
};

struct TextSize {
  double W = 0, H = 0;
};

// A coverage mask: one byte per canvas unit, row-major, 0 = empty.
struct TextMask {
  std::vector<uint8_t> Mask;
  int W = 0, H = 0;
};

// Measures and rasterises text; sizes are in canvas units.
class TextEngine {
 public:
  virtual ~TextEngine() = default;
  virtual TextSize Measure(std::string_view text, double size) = 0;
  virtual TextMask Raster(std::string_view text, double size) = 0;
};

}  // namespace shotwin
