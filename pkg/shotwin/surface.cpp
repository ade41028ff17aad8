/*
 * Software rasteriser that turns rectangles, ellipses, lines, polygons, coverage masks and images
 * into pixels of a four-byte buffer. Shapes arrive in drawing units, are moved to device pixels
 * with the surface's origin and scale, and are cut into horizontal spans. blendSpanA is where
 * those spans meet the buffer: it clips them, applies the byte order and blends. Images take
 * another path, in which planImage works out the target area and source columns once and imageRow
 * then samples row by row. Colour in the buffer is premultiplied by alpha, and rgbaOrder decides
 * whether blue or red comes first.
 */
#include "pkg/shotwin/surface.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <cstring>

#include "pkg/shotwin/pixel.h"
#include "pkg/shotwin/rows.h"

namespace shotwin {

namespace {
// Upper bound in bytes for one stroke mask, at one byte per device pixel; strokeSegments splits
// larger areas into bands.
constexpr int64_t kMaskLimit = int64_t(1) << 24;
using rows::load32, rows::store32, rows::swapRB;

// Maps a position t, as a fraction of the image side, to a pixel index in 0..n-1. Fractions
// outside 0..1 give the first or last pixel, which happens because target areas are rounded
// outward and an edge pixel's centre can lie outside the image.
int64_t imageSample(double t, int n) {
  t = std::min(std::max(t, 0.0), 0.999999999);
  return std::min<int64_t>(n - 1, std::max<int64_t>(0, truncIdx(t * n)));
}
}  // namespace

// Bad arguments are replaced, not refused: sizes below 1 become 1, a non-finite origin becomes 0
// and an unusable scale becomes 1. Rows are packed with no padding, which toRGBA relies on. With
// from null the buffer is allocated directly.
surface newSurface(int w, int h, double ox, double oy, double scale, bool zero, detail::Recycler* from) {
  surface s;
  s.w = std::max(1, w);
  s.h = std::max(1, h);
  s.stride = 4 * s.w;
  s.ox = finite(ox) ? ox : 0;
  s.oy = finite(oy) ? oy : 0;
  s.scale = finite(scale) && scale > 0 ? scale : 1;
  const size_t n = size_t(s.stride) * size_t(s.h);
  s.pix = from ? from->Alloc(n, zero) : detail::MustAlloc(n, zero);
  return s;
}

// Half the width of an ellipse on one device row, measured at the row's middle. With cy 6 and both
// radii 2, row 4 gives t = (4.5 - 6) / 2 = -0.75 and a half width of about 1.32. Rows whose middle
// misses the ellipse, and radii that are not positive, give nullopt.
std::optional<double> ellipseHalfWidth(int64_t row, double cy, double rx, double ry) {
  if (!finite(rx) || !finite(ry) || rx <= 0 || ry <= 0) return std::nullopt;
  double t = (double(row) + 0.5 - cy) / ry;
  if (t > -1 && t < 1) return rx * std::sqrt(1 - t * t);
  return std::nullopt;
}

// Blends one colour over columns x0 up to but not including x1. Callers may pass spans that stick
// out of the surface or are empty, and an unusable alpha draws nothing, so they need no checks of
// their own.
void surface::blendSpanA(int64_t y, int64_t x0, int64_t x1, int R, int G, int B, double alpha) {
  if (y < 0 || y >= h || !finite(alpha) || alpha <= 0) return;
  x0 = std::max<int64_t>(0, x0);
  x1 = std::min<int64_t>(w, x1);
  if (x0 >= x1) return;
  unsigned a = unsigned(std::min(alpha, 1.0) * 255 + 0.5);
  if (a == 0) return;
  // After this swap the code below can write in B, G, R order for both layouts.
  if (rgbaOrder) std::swap(R, B);
  uint8_t* p = pix.data() + size_t(y) * size_t(stride) + size_t(x0) * 4;
  if (a == 255) {
    rows::Fill(p, size_t(x1 - x0), load32(std::array<uint8_t, 4>{uint8_t(B), uint8_t(G), uint8_t(R), 255}.data()));
    return;
  }
  // The colour is multiplied by alpha once for the whole span. At a = 96 a red of 250 adds 96 *
  // 250 / 255 = 94.
  const uint8_t add[4] = {uint8_t(a * unsigned(B) / 255), uint8_t(a * unsigned(G) / 255),
                          uint8_t(a * unsigned(R) / 255), uint8_t(a)};
  rows::BlendConst(p, size_t(x1 - x0), a, add);
}

// Unlike blendSpanA, this expects r, g and b already multiplied by a. With no channel above a, the
// sum stays within 255; a larger channel could wrap round in the byte.
void surface::blendPxA(int64_t x, int64_t y, int r, int g, int b, int a) {
  if (x < 0 || y < 0 || x >= w || y >= h || a == 0) return;
  if (rgbaOrder) std::swap(r, b);
  uint8_t* p = pix.data() + size_t(y) * size_t(stride) + size_t(x) * 4;
  if (a == 255) {
    p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 255;
    return;
  }
  unsigned k = 255 - unsigned(a);
  p[0] = uint8_t(unsigned(b) + p[0] * k / 255);
  p[1] = uint8_t(unsigned(g) + p[1] * k / 255);
  p[2] = uint8_t(unsigned(r) + p[2] * k / 255);
  p[3] = uint8_t(unsigned(a) + p[3] * k / 255);
}

// Rounds outward, so a pixel touched even partly belongs to the range, then clips to the surface.
PxRange surface::rectPx(const Rect& rr) const {
  Rect r = rr.Normalized();
  if (!finiteRect(r)) return {};
  PxRange p{floorIdx(px(r.X)), floorIdx(py(r.Y)), ceilIdx(px(r.X + r.W)), ceilIdx(py(r.Y + r.H))};
  p.x1 = std::min<int64_t>(w, p.x1);
  p.y1 = std::min<int64_t>(h, p.y1);
  // The start is capped by the end, so a rectangle wholly off the surface yields an empty range,
  // never a reversed one. Whenever x0 < x1 holds, x0 is also at least 0, and imageRow depends on
  // that for its pointers.
  p.x0 = std::min(p.x1, std::max<int64_t>(0, p.x0));
  p.y0 = std::min(p.y1, std::max<int64_t>(0, p.y0));
  return p;
}

void surface::fillRectClip(Color c, Rect r, const Rect& clip) {
  r = r.Normalized();
  if (!finiteRect(r)) return;
  // A clip without positive width and height means no clipping, not that everything is hidden.
  if (clip.W > 0 && clip.H > 0) r = r.Intersect(clip);
  PxRange p = rectPx(r);
  double alpha = c.A / 255.0;
  for (int64_t y = p.y0; y < p.y1; ++y) blendSpanA(y, p.x0, p.x1, c.R, c.G, c.B, alpha);
}

// The border straddles the edge, half outside and half inside: a 10 × 10 box at (5, 5) with width
// 2 reaches from 4 to 16 and leaves a hole from 6 to 14. If no hole remains, the outer box is
// filled.
void surface::StrokeRect(Color c, const Rect& r, double width) {
  if (!finiteRect(r) || r.Empty()) return;
  if (!finite(width) || width <= 0) width = 1;
  Rect outer = r.Inset(-width / 2), inner = r.Inset(width / 2);
  if (inner.Empty()) {
    FillRect(c, outer);
    return;
  }
  FillRect(c, {outer.X, outer.Y, outer.W, width});
  FillRect(c, {outer.X, outer.Y + outer.H - width, outer.W, width});
  // The side bars span only the inner height. Run over the full height, they would blend a
  // translucent colour twice in the corners.
  FillRect(c, {outer.X, inner.Y, width, inner.H});
  FillRect(c, {outer.X + outer.W - width, inner.Y, width, inner.H});
}

// Here the border lies wholly inside the rectangle, which may have negative sizes. A box 6 wide
// and 5 high with width 2 gets two bars of 2 rows, and side bars for the single row left between
// them.
void surface::strokeRectShape(Color c, const Rect& rr, double width) {
  if (!finiteRect(rr) || rr.Empty()) return;
  if (!finite(width) || width <= 0) width = 1;
  Rect r = rr.Normalized();
  if (r.Inset(width).Empty()) {
    FillRect(c, r);
    return;
  }
  FillRect(c, {r.X, r.Y, r.W, width});
  FillRect(c, {r.X, r.Y + r.H - width, r.W, width});
  FillRect(c, {r.X, r.Y + width, width, r.H - 2 * width});
  FillRect(c, {r.X + r.W - width, r.Y + width, width, r.H - 2 * width});
}

// The opacity is not checked here: blendSpanA draws nothing when the resulting alpha is non-finite
// or not positive, and caps it at 1.
void surface::fillEllipseAlpha(Color c, Point center, double rx, double ry, double opacity) {
  if (!finitePoint(center) || !finite(rx) || !finite(ry) || rx <= 0 || ry <= 0) return;
  double cx = px(center.X), cy = py(center.Y), rxd = rx * scale, ryd = ry * scale;
  double alpha = c.A / 255.0 * opacity;
  int64_t y0 = std::max<int64_t>(0, floorIdx(cy - ryd)), y1 = std::min<int64_t>(h, ceilIdx(cy + ryd));
  for (int64_t y = y0; y < y1; ++y) {
    auto hw = ellipseHalfWidth(y, cy, rxd, ryd);
    if (!hw) continue;
    blendSpanA(y, floorIdx(cx - *hw), ceilIdx(cx + *hw), c.R, c.G, c.B, alpha);
  }
}

// The ring grows inward from the given radii, so the outer size does not depend on the width.
void surface::StrokeEllipse(Color c, Point center, double rx, double ry, double width) {
  if (!finitePoint(center) || !finite(rx) || !finite(ry)) return;
  if (!finite(width) || width <= 0) width = 1;
  if (rx <= 0 || ry <= 0) return;
  double cx = px(center.X), cy = py(center.Y), rxd = rx * scale, ryd = ry * scale, wd = width * scale;
  double alpha = c.A / 255.0;
  int64_t y0 = std::max<int64_t>(0, floorIdx(cy - ryd)), y1 = std::min<int64_t>(h, ceilIdx(cy + ryd));
  for (int64_t y = y0; y < y1; ++y) {
    auto outer = ellipseHalfWidth(y, cy, rxd, ryd);
    if (!outer) continue;
    // Rows that miss the hole keep inner at 0, so the left and right spans meet at the centre. The
    // same happens when the width uses up a radius.
    double inner = 0;
    if (ryd - wd > 0) {
      if (auto in = ellipseHalfWidth(y, cy, rxd - wd, ryd - wd)) inner = *in;
    }
    blendSpanA(y, floorIdx(cx - *outer), ceilIdx(cx - inner), c.R, c.G, c.B, alpha);
    blendSpanA(y, floorIdx(cx + inner), ceilIdx(cx + *outer), c.R, c.G, c.B, alpha);
  }
}

// Stamps discs along the segments (device units) into a coverage mask and blends each run of
// the mask once, so overlapping stamps never accumulate. A mask over the size limit is built
// band by band, each band stamped with every disc that reaches it.
void surface::strokeSegments(std::span<const segment> segs, double minx, double miny, double maxx,
                             double maxy, int64_t stampLimit, bool round, double r, Color c) {
  int64_t bx0 = std::max<int64_t>(0, floorIdx(minx - r - 1)), by0 = std::max<int64_t>(0, floorIdx(miny - r - 1));
  int64_t bx1 = std::min<int64_t>(w, ceilIdx(maxx + r + 1)), by1 = std::min<int64_t>(h, ceilIdx(maxy + r + 1));
  if (bx0 >= bx1 || by0 >= by1) return;
  const int64_t mw = bx1 - bx0;
  // A mask 4096 columns wide gets bands of 2^24 / 4096 = 4096 rows. The minimum of 1 keeps the
  // band loop advancing when a single row exceeds the limit.
  const int64_t bandRows = std::max<int64_t>(1, kMaskLimit / mw);
  const double alpha = 1.0 * c.A / 255;

  std::vector<int64_t> counts(segs.size());
  for (size_t i = 0; i < segs.size(); ++i) {
    double dx = segs[i].b.X - segs[i].a.X, dy = segs[i].b.Y - segs[i].a.Y;
    double L = std::sqrt(dx * dx + dy * dy);
    // Stamps lie less than a device pixel apart, unless the limit caps their number. A length of
    // 12.17 gives 13 steps, hence 14 stamps with both ends included. A segment of length zero
    // still gets stamped, which is how a dot is drawn.
    counts[i] = std::min(stampLimit, std::max<int64_t>(1, truncIdx(L) + 1));
  }

  // Bands share no rows, so a pixel is never blended by two of them, and each band repeats the
  // same stamp positions, so the outline continues across the seam.
  for (int64_t band0 = by0; band0 < by1; band0 += bandRows) {
    const int64_t band1 = std::min(by1, band0 + bandRows);
    const int64_t mh = band1 - band0;
    Bytes mask = detail::MustAlloc(size_t(mw) * size_t(mh), true);
    // Marks covered pixels in the mask. The columns are clipped here and the rows by the caller;
    // both are needed to stay inside the mask buffer.
    auto span = [&](int64_t row, int64_t x0, int64_t x1) {
      x0 = std::max(x0, bx0);
      x1 = std::min(x1, bx1);
      if (x0 >= x1) return;
      std::memset(mask.data() + size_t(row - band0) * size_t(mw) + size_t(x0 - bx0), 255, size_t(x1 - x0));
    };
    for (size_t i = 0; i < segs.size(); ++i) {
      const Point a = segs[i].a, b = segs[i].b;
      const int64_t n = counts[i];
      for (int64_t k = 0; k <= n; ++k) {
        double t = double(k) / double(n);
        double cx = a.X + t * (b.X - a.X), cy = a.Y + t * (b.Y - a.Y);
        int64_t r0 = std::max(band0, floorIdx(cy - r)), r1 = std::min(band1, ceilIdx(cy + r));
        for (int64_t row = r0; row < r1; ++row) {
          if (round) {
            auto hw = ellipseHalfWidth(row, cy, r, r);
            if (hw) span(row, floorIdx(cx - *hw), ceilIdx(cx + *hw));
          } else {
            // Square stamps are aligned to the axes whatever the line's direction. With r = 2 at
            // centre (10, 15) one covers columns 8..11 and rows 13..16.
            span(row, floorIdx(cx - r), ceilIdx(cx + r));
          }
        }
      }
    }
    for (int64_t row = 0; row < mh; ++row) {
      const uint8_t* m = mask.data() + size_t(row) * size_t(mw);
      int64_t i = 0;
      while (i < mw) {
        if (m[i] == 0) {
          ++i;
          continue;
        }
        int64_t j = i;
        while (j < mw && m[j] != 0) ++j;
        blendSpanA(band0 + row, bx0 + i, bx0 + j, c.R, c.G, c.B, alpha);
        i = j;
      }
    }
  }
}

void surface::Line(bool round, Color c, Point from, Point to, double width) {
  if (!finitePoint(from) || !finitePoint(to)) return;
  if (!finite(width) || width <= 0) width = 1;
  segment s{{px(from.X), py(from.Y)}, {px(to.X), py(to.Y)}};
  double dx = s.b.X - s.a.X, dy = s.b.Y - s.a.Y;
  // Finite end points can still be so far apart that the squared length overflows, and the stamp
  // count could not be derived from it.
  if (!finite(std::sqrt(dx * dx + dy * dy))) return;
  double r = width * scale / 2;
  strokeSegments({&s, 1}, std::min(s.a.X, s.b.X), std::min(s.a.Y, s.b.Y), std::max(s.a.X, s.b.X),
                 std::max(s.a.Y, s.b.Y), 200000, round, r, c);
}

// The segments go into one strokeSegments call and share its mask, so joints and crossings of a
// translucent line come out no darker than the rest. A single non-finite point drops the whole
// line.
void surface::Polyline(std::span<const Point> pts, bool round, Color c, double width) {
  if (pts.empty()) return;
  for (const Point& p : pts)
    if (!finitePoint(p)) return;
  if (pts.size() == 1) {
    Line(round, c, pts[0], pts[0], width);
    return;
  }
  if (!finite(width) || width <= 0) width = 1;
  std::vector<segment> segs(pts.size() - 1);
  double minx = px(pts[0].X), maxx = minx, miny = py(pts[0].Y), maxy = miny;
  for (size_t i = 0; i + 1 < pts.size(); ++i) {
    segs[i] = {{px(pts[i].X), py(pts[i].Y)}, {px(pts[i + 1].X), py(pts[i + 1].Y)}};
    // Only end points are compared, since each segment starts where the previous one ended and the
    // first point seeded the bounds.
    minx = std::min(minx, segs[i].b.X), maxx = std::max(maxx, segs[i].b.X);
    miny = std::min(miny, segs[i].b.Y), maxy = std::max(maxy, segs[i].b.Y);
  }
  strokeSegments(segs, minx, miny, maxx, maxy, 100000, round, width * scale / 2, c);
}

// Even-odd scanline fill: each row is sampled at its middle, the crossings with the edges are
// sorted, and the space between each pair is painted. The last point is joined to the first.
void surface::FillPolygon(std::span<const Point> pts, Color c) {
  if (pts.size() < 3) return;
  for (const Point& p : pts)
    if (!finitePoint(p)) return;
  std::vector<Point> d(pts.size());
  double miny = 0, maxy = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    d[i] = {px(pts[i].X), py(pts[i].Y)};
    if (i == 0 || d[i].Y < miny) miny = d[i].Y;
    if (i == 0 || d[i].Y > maxy) maxy = d[i].Y;
  }
  const double alpha = c.A / 255.0;
  std::vector<double> xs;
  int64_t r0 = std::max<int64_t>(0, floorIdx(miny)), r1 = std::min<int64_t>(h, ceilIdx(maxy));
  for (int64_t row = r0; row < r1; ++row) {
    double y = double(row) + 0.5;
    xs.clear();
    for (size_t i = 0; i < d.size(); ++i) {
      const Point& a = d[i];
      const Point& b = d[(i + 1) % d.size()];
      // Each edge includes its upper end and excludes its lower one, so a vertex exactly at the
      // sampled height is not counted twice where an edge continues through it. Horizontal edges
      // never match, which also rules out a division by zero. For an edge from (0, 0) to (4, 8),
      // row 1 samples y = 1.5 and crosses at x = 0.75.
      if ((y >= a.Y && y < b.Y) || (y >= b.Y && y < a.Y)) xs.push_back(a.X + (y - a.Y) / (b.Y - a.Y) * (b.X - a.X));
    }
    if (xs.size() < 2) continue;
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2)
      blendSpanA(row, floorIdx(xs[k]), ceilIdx(xs[k + 1]), c.R, c.G, c.B, alpha);
  }
}

void surface::FillRoundRect(Color c, const Rect& rr, double radius) {
  Rect r = rr.Normalized();
  if (!finiteRect(r) || r.Empty()) return;
  if (!finite(radius) || radius < 0) radius = 0;
  // Capped at half the shorter side, so the strips below never get a negative size: a 40 × 20 box
  // asked for radius 15 gets 10.
  double rad = std::min(radius, std::min(r.W, r.H) / 2);
  FillRect(c, {r.X + rad, r.Y, r.W - 2 * rad, r.H});
  FillRect(c, {r.X, r.Y + rad, r.W, r.H - 2 * rad});
  if (rad > 0) {
    FillEllipse(c, {r.X + rad, r.Y + rad}, rad, rad);
    FillEllipse(c, {r.X + r.W - rad, r.Y + rad}, rad, rad);
    FillEllipse(c, {r.X + rad, r.Y + r.H - rad}, rad, rad);
    FillEllipse(c, {r.X + r.W - rad, r.Y + r.H - rad}, rad, rad);
  }
}

void surface::RoundRectBorder(Color fill, Color border, const Rect& rr, double radius, double bw) {
  Rect r = rr.Normalized();
  if (!finiteRect(r) || r.Empty()) return;
  if (!finite(bw) || bw <= 0) bw = 0;
  if (bw > 0) FillRoundRect(border, r, radius);
  // The fill is painted over the full border shape, so the order matters. Taking bw off the radius
  // keeps both corner arcs on the same centre.
  FillRoundRect(fill, r.Inset(bw), std::max(0.0, radius - bw));
}

// Each mask byte covers a square of one drawing unit, not one device pixel, so at scale 2 it
// paints 2 × 2 pixels. A mask shorter than mw * mh is refused, as the loops would read past its
// end.
void surface::DrawMask(std::span<const uint8_t> mask, int mw, int mh, double x, double y, double opacity,
                       const Rect& clip, Color c) {
  if (mw < 1 || mh < 1 || mask.size() < size_t(mw) * size_t(mh)) return;
  if (!finite(x) || !finite(y) || !finite(opacity) || opacity <= 0) return;
  opacity *= c.A / 255.0;
  if (!(opacity > 0)) return;
  const bool clipped = clip.W > 0 && clip.H > 0;
  for (int j = 0; j < mh; ++j) {
    for (int i = 0; i < mw; ++i) {
      uint8_t m = mask[size_t(j) * size_t(mw) + size_t(i)];
      if (m == 0) continue;
      Rect sq{x + i, y + j, 1, 1};
      if (clipped) {
        sq = sq.Intersect(clip);
        if (sq.Empty()) continue;
      }
      PxRange p = rectPx(sq);
      double alpha = m * opacity / 255;
      for (int64_t row = p.y0; row < p.y1; ++row) blendSpanA(row, p.x0, p.x1, c.R, c.G, c.B, alpha);
    }
  }
}

// Returns nullopt when there is nothing to draw, so callers can treat a plan as having at least
// one row and one column.
std::optional<surface::imagePlan> surface::planImage(const Image* img, const Rect& destIn, const Rect& clip) const {
  if (!img) return std::nullopt;
  Rect dest = destIn.Normalized();
  if (!finiteRect(dest) || dest.Empty() || img->EmptyBounds()) return std::nullopt;
  Rect target = dest;
  if (clip.W > 0 && clip.H > 0) {
    target = dest.Intersect(clip);
    if (target.Empty()) return std::nullopt;
  }
  imagePlan plan{rectPx(target), dest, {}, false};
  const PxRange& p = plan.px;
  if (p.x0 >= p.x1 || p.y0 >= p.y1) return std::nullopt;
  // The source column depends on the device column only, so it is worked out once per call.
  plan.cols.resize(size_t(p.x1 - p.x0));
  // Positions are measured against the whole destination, not the clipped part, so clipping hides
  // pixels without shifting the image. An image 2 wide drawn 4 wide at scale 1 has centres at
  // 0.125, 0.375, 0.625 and 0.875, giving columns 0, 0, 1, 1.
  double u = ((double(p.x0) + 0.5) / scale + ox - dest.X) * (1 / dest.W);
  const double du = 1 / (scale * dest.W);
  for (size_t i = 0; i < plan.cols.size(); ++i, u += du) plan.cols[i] = int32_t(imageSample(u, img->Width()));
  // At one image pixel per device pixel the columns run on one by one; a row's opaque start
  // is then a plain copy with R and B swapped.
  plan.contiguous = true;
  for (size_t i = 1; i < plan.cols.size() && plan.contiguous; ++i)
    plan.contiguous = plan.cols[i] == plan.cols[0] + int32_t(i);
  return plan;
}

void surface::DrawImage(const Image* img, const Rect& destIn, const Rect& clip) {
  std::optional<imagePlan> plan = planImage(img, destIn, clip);
  if (!plan) return;
  for (int64_t j = plan->px.y0; j < plan->px.y1; ++j) imageRow(*plan, img, j, nullptr);
}

// Covers the entire surface with the colour, taken as opaque whatever c.A says, with the image on
// top. Doing both per row spares filling pixels that an opaque image start has already covered.
void surface::FillThenImage(Color c, const Image* img, const Rect& dest) {
  const uint32_t px = rgbaOrder ? load32(std::array<uint8_t, 4>{c.R, c.G, c.B, 255}.data())
                                : load32(std::array<uint8_t, 4>{c.B, c.G, c.R, 255}.data());
  std::optional<imagePlan> plan = planImage(img, dest, {});
  // Without a plan both bounds are h, so no row counts as an image row and the empty plan is not
  // dereferenced.
  const int64_t y0 = plan ? plan->px.y0 : h, y1 = plan ? plan->px.y1 : h;
  for (int64_t j = 0; j < h; ++j) {
    if (j >= y0 && j < y1)
      imageRow(*plan, img, j, &px);
    else
      rows::Fill(pix.data() + size_t(j) * size_t(stride), size_t(w), px);
  }
}

// Draws one device row of a plan. A non-null under is a packed pixel that fills the rest of the
// row; null leaves the existing pixels to blend with.
void surface::imageRow(const imagePlan& plan, const Image* img, int64_t j, const uint32_t* under) {
  const PxRange& p = plan.px;
  const std::vector<int32_t>& cols = plan.cols;
  double v = ((double(j) + 0.5) / scale + oy - plan.dest.Y) * (1 / plan.dest.H);
  int sy = int(imageSample(v, img->Height()));
  uint8_t* d = pix.data() + size_t(j) * size_t(stride) + size_t(p.x0) * 4;
  if (img->Format == PixelFormat::RGBA) {
    const uint8_t* srow = img->Pix.data() + size_t(sy) * size_t(img->Stride);
    size_t i = 0;
    // The image's first and third bytes go to the surface's third and first, or stay.
    const int r = rgbaOrder ? 0 : 2, b = 2 - r;
    if (plan.contiguous) {
      const uint8_t* sp = srow + size_t(cols[0]) * 4;
      if (rgbaOrder) {
        i = rows::OpaqueRun(sp, cols.size());
        std::memcpy(d, sp, 4 * i);
      } else {
        i = rows::CopySwapOpaque(sp, d, cols.size());
      }
    }
    if (under) {  // the rest of the row first, as the pixels drawn next blend over it
      uint8_t* row = pix.data() + size_t(j) * size_t(stride);
      rows::Fill(row, size_t(p.x0), *under);
      rows::Fill(d + 4 * i, size_t(w - p.x0) - i, *under);
    }
    // Resumes after the copied run; i is still 0 when the columns were not contiguous.
    for (d += 4 * i; i < cols.size(); ++i, d += 4) {
      const uint8_t* s = srow + size_t(cols[i]) * 4;
      const uint32_t v = load32(s);
      const unsigned a = s[3];
      if (a == 0) continue;
      if (a == 255) {
        store32(d, rgbaOrder ? v : swapRB(v));
        continue;
      }
      // The source channels are added without multiplying by a, so the image is taken to be
      // premultiplied.
      unsigned k = 255 - a;
      d[0] = uint8_t(s[r] + d[0] * k / 255);
      d[1] = uint8_t(s[1] + d[1] * k / 255);
      d[2] = uint8_t(s[b] + d[2] * k / 255);
      d[3] = uint8_t(a + d[3] * k / 255);
    }
  } else {
    if (under) rows::Fill(pix.data() + size_t(j) * size_t(stride), size_t(w), *under);
    for (size_t i = 0; i < cols.size(); ++i) {
      // The planned columns count from 0, while At is given coordinates offset by the image's own
      // minimum. The 16-bit channels are cut to their high byte.
      RGBA16 s = img->At(img->MinX + cols[i], img->MinY + sy);
      blendPxA(p.x0 + int64_t(i), j, int(s.R >> 8), int(s.G >> 8), int(s.B >> 8), int(s.A >> 8));
    }
  }
}

// Converts in place and moves the buffer out, so nothing is copied, but the surface has no pixels
// afterwards and must not be drawn on.
Image surface::takeRGBA() {
  Image img;
  img.Format = PixelFormat::RGBA;
  img.MaxX = w;
  img.MaxY = h;
  img.Stride = stride;
  if (!rgbaOrder)
    for (int y = 0; y < h; ++y) rows::SwapRB(pix.data() + size_t(y) * size_t(stride), size_t(w));
  img.Pix = std::move(pix);
  return img;
}

// Copies, so the surface keeps its pixels, unlike takeRGBA.
Image surface::toRGBA() const {
  Image img = detail::MustImage(PixelFormat::RGBA, w, h);
  const uint8_t* s = pix.data();
  uint8_t* d = img.Pix.data();
  const size_t n = size_t(w) * size_t(h);
  // Treats the picture as one unbroken run, which holds only while rows have no padding.
  for (size_t i = 0; i < n; ++i, s += 4, d += 4) store32(d, swapRB(load32(s)));
  return img;
}

}  // namespace shotwin
