/*
 * Works out the canvas rectangles: extents, hit tests, clamping and the dragging of a selection's
 * handles. A rectangle may have negative extents, so the code either normalises it first or reads
 * its Min and Max edges, which come out the same either way. Non-finite input is answered rather
 * than reported: Contains says no, Empty says yes, and ClampRect and ResizeRect give back the
 * normalised rectangle. HitHandle yields the handle number that ResizeRect takes.
 */
#include "pkg/shotwin/geom.h"

#include <algorithm>
#include <cmath>

namespace shotwin {

bool finite(double v) { return std::isfinite(v); }
bool finitePoint(Point p) { return finite(p.X) && finite(p.Y); }
bool finiteRect(const Rect& r) { return finite(r.X) && finite(r.Y) && finite(r.W) && finite(r.H); }

double Rect::MinX() const { return std::min(X, X + W); }
double Rect::MaxX() const { return std::max(X, X + W); }
double Rect::MinY() const { return std::min(Y, Y + H); }
double Rect::MaxY() const { return std::max(Y, Y + H); }

Rect Rect::Normalized() const {
  Rect r = *this;
  if (r.W < 0) {
    r.X += r.W;
    r.W = -r.W;
  }
  if (r.H < 0) {
    r.Y += r.H;
    r.H = -r.H;
  }
  return r;
}

bool Rect::Empty() const {
  Rect n = Normalized();
  // NaN fails both comparisons, so without finiteRect a NaN extent would pass as non-empty.
  return !finiteRect(n) || n.W <= 0 || n.H <= 0;
}

bool Rect::Contains(Point p) const {
  if (!finitePoint(p) || !finiteRect(*this)) return false;
  return MinX() <= p.X && p.X < MaxX() && MinY() <= p.Y && p.Y < MaxY();
}

Rect Rect::Inset(double d) const {
  Rect n = Normalized();
  return {n.X + d, n.Y + d, std::max(0.0, n.W - 2 * d), std::max(0.0, n.H - 2 * d)};
}

Rect Rect::Intersect(const Rect& o) const {
  double x0 = std::max(MinX(), o.MinX()), y0 = std::max(MinY(), o.MinY());
  double x1 = std::min(MaxX(), o.MaxX()), y1 = std::min(MaxY(), o.MaxY());
  if (x0 >= x1 || y0 >= y1) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect RectFrom(Point a, Point b) {
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::abs(b.X - a.X), std::abs(b.Y - a.Y)};
}

Rect ClampRect(Rect r, Rect bounds) {
  r = r.Normalized();
  bounds = bounds.Normalized();
  if (!finiteRect(r) || !finiteRect(bounds)) return r;
  if (r.X < bounds.MinX()) r.X = bounds.MinX();
  if (r.Y < bounds.MinY()) r.Y = bounds.MinY();
  if (r.X + r.W > bounds.MaxX()) r.X = bounds.MaxX() - r.W;
  if (r.Y + r.H > bounds.MaxY()) r.Y = bounds.MaxY() - r.H;
  // Pulling in the far edge can push an oversized rectangle past the near one: width 150 in 0..100
  // gives X = -50, which goes back to 0 here.
  if (r.X < bounds.MinX()) r.X = bounds.MinX();
  if (r.Y < bounds.MinY()) r.Y = bounds.MinY();
  return r;
}

Point HandleCenter(Handle h, const Rect& r) {
  switch (h) {
    case HandleTop: return {r.MidX(), r.MinY()};
    case HandleTopRight: return {r.MaxX(), r.MinY()};
    case HandleRight: return {r.MaxX(), r.MidY()};
    case HandleBottomRight: return {r.MaxX(), r.MaxY()};
    case HandleBottom: return {r.MidX(), r.MaxY()};
    case HandleBottomLeft: return {r.MinX(), r.MaxY()};
    case HandleLeft: return {r.MinX(), r.MidY()};
    default: return {r.MinX(), r.MinY()};
  }
}

Rect HandleRect(Handle h, const Rect& r) {
  Point c = HandleCenter(h, r);
  return {c.X - 4.5, c.Y - 4.5, 9, 9};
}

std::optional<Handle> HitHandle(Point p, const Rect& r) {
  if (r.Empty()) return std::nullopt;
  // Inset(-2) widens the 9-unit box to 13, so a target reaches 6.5 from its centre; where targets
  // overlap, the lowest number wins.
  for (Handle h = 0; h < 8; ++h)
    if (HandleRect(h, r).Inset(-2).Contains(p)) return h;
  return std::nullopt;
}

Rect ResizeRect(Handle h, const Rect& r, Point p) {
  Rect n = r.Normalized();
  if (!finitePoint(p)) return n;
  double minX = n.MinX(), maxX = n.MaxX(), minY = n.MinY(), maxY = n.MaxY();
  switch (h) {
    case 0: minX = p.X, minY = p.Y; break;
    case 1: minY = p.Y; break;
    case 2: minY = p.Y, maxX = p.X; break;
    case 3: maxX = p.X; break;
    case 4: maxX = p.X, maxY = p.Y; break;
    case 5: maxY = p.Y; break;
    case 6: maxY = p.Y, minX = p.X; break;
    case 7: minX = p.X; break;
    default: break;
  }
  // An edge dragged past its opposite swaps with it: the left edge of 10..30 moved to 40 gives
  // 30..40, not a negative width.
  return RectFrom({minX, minY}, {maxX, maxY});
}

}  // namespace shotwin
