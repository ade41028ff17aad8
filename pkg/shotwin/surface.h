#pragma once
// The software rasteriser: premultiplied BGRA pixels, canvas coordinates mapped to device
// pixels through an origin and a scale. No geometric anti-aliasing: every primitive covers
// whole device pixels; partial coverage comes only from colour alpha and text masks.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pkg/shotwin/geom.h"
#include "pkg/shotwin/image.h"

namespace shotwin {

// Straight (not premultiplied) 8-bit colour.
struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
};

struct PxRange {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Half width of an ellipse row in device units, or nothing when the row misses it.
std::optional<double> ellipseHalfWidth(int64_t row, double cy, double rx, double ry);

class surface {
 public:
  int w = 1, h = 1;
  int stride = 4;
  Bytes pix;  // h rows top-down, B, G, R, A premultiplied
  // R, G, B, A instead: every drawing is the same with the colours' R and B traded, since
  // each channel is blended on its own.
  bool rgbaOrder = false;
  double ox = 0, oy = 0;
  double scale = 1;

  double px(double x) const { return (x - ox) * scale; }
  double py(double y) const { return (y - oy) * scale; }

  void blendSpanA(int64_t y, int64_t x0, int64_t x1, int R, int G, int B, double alpha);
  void blendSpan(int64_t y, int64_t x0, int64_t x1, Color c) { blendSpanA(y, x0, x1, c.R, c.G, c.B, c.A / 255.0); }
  void blendPxA(int64_t x, int64_t y, int r, int g, int b, int a);
  PxRange rectPx(const Rect& r) const;

  void FillRect(Color c, const Rect& r) { fillRectClip(c, r, {}); }
  void fillRectClip(Color c, Rect r, const Rect& clip);
  void StrokeRect(Color c, const Rect& r, double width);
  void strokeRectShape(Color c, const Rect& r, double width);
  void FillEllipse(Color c, Point center, double rx, double ry) { fillEllipseAlpha(c, center, rx, ry, 1); }
  void fillEllipseAlpha(Color c, Point center, double rx, double ry, double opacity);
  void StrokeEllipse(Color c, Point center, double rx, double ry, double width);
  void Line(bool round, Color c, Point from, Point to, double width);
  void Polyline(std::span<const Point> pts, bool round, Color c, double width);
  void FillPolygon(std::span<const Point> pts, Color c);
  void FillRoundRect(Color c, const Rect& r, double radius);
  void RoundRectBorder(Color fill, Color border, const Rect& r, double radius, double borderWidth);
  // An 8-bit coverage mask, one byte per canvas unit, top-left corner at (x, y).
  void DrawMask(std::span<const uint8_t> mask, int mw, int mh, double x, double y, double opacity,
                const Rect& clip, Color c);
  // The image stretched over dest with nearest sampling, clipped when clip has positive extents.
  void DrawImage(const Image* img, const Rect& dest, const Rect& clip);
  struct imagePlan {
    PxRange px;                 // the device pixels drawn
    Rect dest;                  // normalised
    std::vector<int32_t> cols;  // the image column of each device column of px
    bool contiguous;            // cols run on one by one
  };
  // Every pixel set to c made opaque, then DrawImage(img, dest, {}), row by row so that each
  // row is drawn over while it is still in cache.
  void FillThenImage(Color c, const Image* img, const Rect& dest);
  // What DrawImage would draw, or nothing when it draws nothing.
  std::optional<imagePlan> planImage(const Image* img, const Rect& dest, const Rect& clip) const;
  Image toRGBA() const;
  // The same image made from this surface's own pixels, which it leaves empty (a surface in
  // R, G, B, A order is that image already).
  Image takeRGBA();

 private:
  struct segment {
    Point a, b;
  };
  // One row of an image; with under, the row is that pixel wherever the image leaves it.
  void imageRow(const imagePlan& plan, const Image* img, int64_t j, const uint32_t* under);
  void strokeSegments(std::span<const segment> segs, double minx, double miny, double maxx, double maxy,
                      int64_t stampLimit, bool round, double r, Color c);
};

// A transparent surface; throws std::bad_alloc when its pixels cannot be had. Without zero
// the pixels are left as they come (the caller overwrites all of them). With from, the pixels
// come from (and later go back to) that recycler.
surface newSurface(int w, int h, double ox, double oy, double scale, bool zero = true,
                   detail::Recycler* from = nullptr);

}  // namespace shotwin
