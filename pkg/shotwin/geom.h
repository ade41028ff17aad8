#pragma once
// Canvas geometry: points and rectangles in virtual-desktop pixels (64-bit floats).
#include <optional>

namespace shotwin {

struct Point {
  double X = 0, Y = 0;
};

// A rectangle may carry a negative width or height (dragged up or left); consumers normalise it.
struct Rect {
  double X = 0, Y = 0, W = 0, H = 0;

  double MinX() const;
  double MaxX() const;
  double MinY() const;
  double MaxY() const;
  double MidX() const { return (MinX() + MaxX()) * 0.5; }
  double MidY() const { return (MinY() + MaxY()) * 0.5; }
  Rect Normalized() const;
  bool Empty() const;
  // Left and top edges inside, right and bottom edges outside.
  bool Contains(Point p) const;
  Rect Inset(double d) const;
  Rect Offset(double dx, double dy) const { return {X + dx, Y + dy, W, H}; }
  Rect Intersect(const Rect& o) const;

  bool operator==(const Rect&) const = default;
};

bool finite(double v);
bool finitePoint(Point p);
bool finiteRect(const Rect& r);

Rect RectFrom(Point a, Point b);
// Moves r inside bounds keeping its size; a rectangle larger than bounds stays at their top-left.
Rect ClampRect(Rect r, Rect bounds);

// The eight selection handles, clockwise from the top-left corner.
using Handle = int;
inline constexpr Handle HandleTopLeft = 0, HandleTop = 1, HandleTopRight = 2, HandleRight = 3,
                        HandleBottomRight = 4, HandleBottom = 5, HandleBottomLeft = 6, HandleLeft = 7;

Point HandleCenter(Handle h, const Rect& r);
Rect HandleRect(Handle h, const Rect& r);
std::optional<Handle> HitHandle(Point p, const Rect& r);
Rect ResizeRect(Handle h, const Rect& r, Point p);

}  // namespace shotwin
