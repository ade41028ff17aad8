/*
 * Paints annotations onto a surface and builds the canvas images behind them. drawShape picks the
 * routine by kind; bad widths and sizes are mostly replaced by a default, and non-finite positions
 * draw nothing. The canvas model makes its dimmed, lit and coarse images on first request and
 * keeps them: the lit one starts from the dimmed one, and mosaics take their pixels from the
 * coarse one.
 */
#include "pkg/shotwin/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pkg/shotwin/pixel.h"

namespace shotwin {

namespace {
constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kBlack{0, 0, 0, 255};
constexpr Color kMosaicFallback{89, 89, 89, 230};
constexpr Color kDim{0, 0, 0, 115};
// Bit n turns on entry n of the segment list in drawDigit, so both must keep the same order.
constexpr int kDigitCodes[10] = {63, 6, 91, 79, 102, 109, 125, 7, 127, 111};
}  // namespace

Color paletteAt(int index) { return Palette[size_t(std::clamp(index, 0, int(Palette.size()) - 1))]; }
double strokeWidthAt(int index) { return StrokeWidths[size_t(std::clamp(index, 0, int(StrokeWidths.size()) - 1))]; }

// The first match wins where displays overlap. A point on no display falls back to the first, so
// null means there are no shots.
const Shot* canvasModel::shotContaining(double x, double y) const {
  if (shots.empty()) return nullptr;
  for (const Shot& s : shots)
    if (s.Rect.Normalized().Contains({x, y})) return &s;
  return &shots.front();
}

double canvasModel::scaleAt(double x, double y) const {
  const Shot* s = shotContaining(x, y);
  if (!s || !finite(s->Scale) || s->Scale <= 0) return 1;
  return s->Scale;
}

// The key is recorded before the drawing, so the same request is not worked on twice, even if it
// gave no pixels. The lit copy is built from this image and is dropped with it. The returned
// pointer refers to a member that the next different size or scale replaces.
const Bytes* canvasModel::background(int w, int h, double scale) {
  if (bgOK && w == bgW && h == bgH && scale == bgScale) return bg.data() ? &bg : nullptr;
  bgW = w, bgH = h, bgScale = scale, bgOK = true;
  bg = Bytes();
  lit = Bytes();
  litOK = false;
  if (w < 1 || h < 1) return nullptr;
  Rect c = canvas.Normalized();
  surface s = newSurface(w, h, c.X, c.Y, scale);
  for (const Shot& shot : shots) s.DrawImage(shot.Img.get(), shot.Rect.Normalized(), {});
  s.FillRect(kDim, canvas);
  bg = std::move(s.pix);
  return &bg;
}

const Bytes* canvasModel::litBackground(int w, int h, double scale) {
  const Bytes* dim = background(w, h, scale);
  if (!dim) return nullptr;
  if (litOK) return lit.data() ? &lit : nullptr;
  litOK = true;
  Rect c = canvas.Normalized();
  surface s = newSurface(w, h, c.X, c.Y, scale, false);
  // Drawing the displays over the dimmed pixels leaves areas outside every display the same in
  // both images.
  std::memcpy(s.pix.data(), dim->data(), dim->size());
  for (const Shot& shot : shots) s.DrawImage(shot.Img.get(), shot.Rect.Normalized(), {});
  lit = std::move(s.pix);
  return &lit;
}

const Image* canvasModel::pixelated() {
  if (!tried) {
    // Set before the build, so a null result is remembered and not tried again for each mosaic.
    tried = true;
    pix = buildPixelated(shots, canvas);
  }
  return pix.get();
}

namespace {

void blitNearest(Image& dst, const Image& src, int64_t x, int64_t y, int64_t w, int64_t h) {
  const int sw = src.Width(), sh = src.Height();
  // Only cells whose destination pixel lies inside the destination are visited.
  int64_t i0 = std::max<int64_t>(0, dst.MinY - y), i1 = std::min<int64_t>(h, dst.MaxY - y);
  int64_t j0 = std::max<int64_t>(0, dst.MinX - x), j1 = std::min<int64_t>(w, dst.MaxX - x);
  for (int64_t i = i0; i < i1; ++i) {
    // The centre of the destination cell picks the source row: with 4 rows over 90 cells, cell 23
    // gives 4 * 23.5 / 90 = 1.04, so row 1 after MinY.
    int64_t sy = src.MinY + truncIdx(sh * ((double(i) + 0.5) / double(h)));
    sy = std::clamp<int64_t>(sy, src.MinY, src.MaxY - 1);
    for (int64_t j = j0; j < j1; ++j) {
      int64_t sx = src.MinX + truncIdx(sw * ((double(j) + 0.5) / double(w)));
      sx = std::clamp<int64_t>(sx, src.MinX, src.MaxX - 1);
      RGBA16 c = src.At(int(sx), int(sy));
      uint8_t* d = dst.Pix.data() + dst.Offset(int(x + j), int(y + i));
      d[0] = uint8_t(c.R >> 8), d[1] = uint8_t(c.G >> 8), d[2] = uint8_t(c.B >> 8), d[3] = uint8_t(c.A >> 8);
    }
  }
}

}  // namespace

// One pixel stands for 12 by 12 canvas units: a 1920 by 1080 display becomes 160 by 90 pixels, and
// a neighbour starting at 1920 lands at column 160. Null for an empty or non-finite canvas, or
// when a side would be 0 or reach 8000 pixels.
ImagePtr buildPixelated(const std::vector<Shot>& shots, Rect canvas) {
  canvas = canvas.Normalized();
  if (!finiteRect(canvas) || canvas.Empty()) return nullptr;
  int64_t cw = roundIdx(canvas.W / 12), ch = roundIdx(canvas.H / 12);
  if (!(cw > 0 && cw < 8000 && ch > 0 && ch < 8000)) return nullptr;
  auto img = std::make_shared<Image>(detail::MustImage(PixelFormat::RGBA, int(cw), int(ch)));
  for (size_t i = 0; i < img->Pix.size(); i += 4) img->Pix[i + 3] = 255;
  for (const Shot& s : shots) {
    Rect r = s.Rect.Normalized();
    if (!s.Img || !finiteRect(r) || r.Empty() || s.Img->EmptyBounds()) continue;
    int64_t x = roundIdx((r.X - canvas.X) / 12), y = roundIdx((r.Y - canvas.Y) / 12);
    int64_t w = roundIdx(r.W / 12), h = roundIdx(r.H / 12);
    if (w > 0 && h > 0) blitNearest(*img, *s.Img, x, y, w, h);
  }
  return img;
}

void drawShape(surface& s, canvasModel* model, TextEngine* text, const Shape& sh) {
  switch (sh.Kind) {
    case ShapeKind::Rect:
      s.strokeRectShape(sh.Color, sh.Rect, sh.Width);
      break;
    case ShapeKind::Ellipse: {
      Rect r = sh.Rect.Normalized();
      if (r.Empty()) break;
      s.StrokeEllipse(sh.Color, {r.MidX(), r.MidY()}, r.W / 2, r.H / 2, sh.Width);
      break;
    }
    case ShapeKind::Arrow:
      drawArrow(s, sh.From, sh.To, sh.Color, sh.Width);
      break;
    case ShapeKind::Stroke:
      drawStroke(s, sh.Points, sh.Color, sh.Highlight, sh.Width);
      break;
    case ShapeKind::Text:
      if (text && !sh.Text.empty()) drawTextShape(s, text, sh.Origin, sh.Text, sh.Color, sh.Size);
      break;
    case ShapeKind::Number:
      drawNumberShape(s, sh.Index, sh.Color, sh.Center, sh.Radius);
      break;
    case ShapeKind::Mosaic:
      drawMosaic(s, model, sh.Rect);
      break;
  }
}

void drawArrow(surface& s, Point a, Point b, Color c, double w) {
  if (!finitePoint(a) || !finitePoint(b)) return;
  if (!finite(w) || w <= 0) w = 1;
  double dx = b.X - a.X, dy = b.Y - a.Y;
  double L = std::sqrt(dx * dx + dy * dy);
  if (!(L >= 0.5)) return;
  // The head grows with the stroke but takes at most 70 percent of the arrow: at width 4 it is 18
  // long, yet only 7 on an arrow of length 10.
  double h = std::min(0.7 * L, std::max(11.0, 4.5 * w));
  Point u{dx / L, dy / L};
  // The shaft stops 0.6 h before the tip while the head reaches back h, so they overlap without a
  // gap and the shaft's end stays behind the point.
  s.Line(true, c, a, {b.X - 0.6 * h * u.X, b.Y - 0.6 * h * u.Y}, w);
  double k = 0.42 * h;
  Point head[3] = {b,
                   {b.X - h * u.X - u.Y * k, b.Y - h * u.Y + u.X * k},
                   {b.X - h * u.X + u.Y * k, b.Y - h * u.Y - u.X * k}};
  s.FillPolygon(head, c);
}

// Builds a chain of quadratic curves, each sampled six times: it starts where the last one ended,
// bends towards the next point and ends midway to the one after. Four points give 1 + 6 + 1 = 8,
// the final one being the leftover point added as it is.
std::vector<Point> smoothPoints(const std::vector<Point>& p) {
  const size_t n = p.size();
  if (n < 3) return p;
  std::vector<Point> out{p[0]};
  size_t i = 1;
  while (i < n) {
    if (i + 1 < n) {
      Point start = out.back(), ctl = p[i];
      Point end{(p[i].X + p[i + 1].X) / 2, (p[i].Y + p[i + 1].Y) / 2};
      for (int k = 1; k <= 6; ++k) {
        double t = k / 6.0, u = 1 - t;
        out.push_back({u * u * start.X + 2 * u * t * ctl.X + t * t * end.X,
                       u * u * start.Y + 2 * u * t * ctl.Y + t * t * end.Y});
      }
      i += 2;
    } else {
      out.push_back(p[i]);
      i += 1;
    }
  }
  return out;
}

void drawStroke(surface& s, const std::vector<Point>& points, Color c, bool highlight, double width) {
  if (points.empty()) return;
  if (!finite(width) || width <= 0) width = 1;
  if (highlight) {
    width *= 4;
    c.A = uint8_t(0.38 * c.A);
  }
  if (points.size() == 1) {
    if (finitePoint(points[0])) s.FillEllipse(c, points[0], width / 2, width / 2);
    return;
  }
  std::vector<Point> path = smoothPoints(points);
  s.Polyline(path, !highlight, c, width);
}

void drawTextShape(surface& s, TextEngine* text, Point origin, const std::string& str, Color c, double size) {
  if (!text || !finitePoint(origin) || str.empty()) return;
  if (!finite(size) || size <= 0) size = 20;
  TextMask m = text->Raster(str, size);
  if (m.W < 1 || m.H < 1 || m.Mask.size() < size_t(m.W) * size_t(m.H)) return;
  const Point halo[4] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  // Black copies one unit to each side form an outline; the coloured text goes on last, or the
  // outline would cover it.
  for (Point d : halo) s.DrawMask(m.Mask, m.W, m.H, origin.X + d.X, origin.Y + d.Y, 0.55, {}, kBlack);
  s.DrawMask(m.Mask, m.W, m.H, origin.X, origin.Y, 1, {}, c);
}

void drawNumberShape(surface& s, int index, Color c, Point center, double r) {
  if (!finitePoint(center)) return;
  if (!finite(r) || r <= 0) r = 14;
  s.FillEllipse(kWhite, center, r + 2, r + 2);
  s.FillEllipse(c, center, r, r);
  // White digits would vanish on a white marker.
  Color digits = c == Palette[6] ? Palette[7] : kWhite;
  drawInt(s, index, digits, center, 1.25 * r);
}

void drawInt(surface& s, int64_t value, Color c, Point center, double size) {
  if (!finitePoint(center) || !finite(size) || size <= 0) return;
  // Unsigned arithmetic gives the magnitude even of the lowest int64_t, whose negation would
  // overflow. No sign is drawn.
  uint64_t v = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char(v % 10);
    v /= 10;
  } while (v != 0);
  std::reverse(digits, digits + n);
  // Width and gap follow the height: at size 20 they are 11 and 3.85, so two digits span 25.85 and
  // start 12.925 left of the centre.
  double g = 0.55 * size;
  double gap = std::max(1.0, 0.35 * g);
  double total = n * g + (n - 1) * gap;
  for (int k = 0; k < n; ++k)
    drawDigit(s, digits[k], c, center.X - total / 2 + k * (g + gap), center.Y - size / 2, g, size);
}

void drawDigit(surface& s, int digit, Color c, double x, double y, double w, double hh) {
  if (digit < 0 || digit > 9 || !(w > 0) || !(hh > 0)) return;
  // Capping t at half the width keeps L from going negative. Three bars and two uprights fill the
  // height: 8 wide and 13 high gives t = 2, L = 4, V = 3.5, and 3 * 2 + 2 * 3.5 = 13.
  double t = std::min(std::max(1.0, hh / 6.5), w / 2);
  double L = w - 2 * t, V = (hh - 3 * t) / 2;
  const Rect seg[7] = {
      {x + t, y, L, t},                      // top
      {x + w - t, y + t, t, V},              // upper right
      {x + w - t, y + (t + hh) / 2, t, V},   // lower right
      {x + t, y + hh - t, L, t},             // bottom
      {x, y + (t + hh) / 2, t, V},           // lower left
      {x, y + t, t, V},                      // upper left
      {x + t, y + (hh - t) / 2, L, t},       // middle
  };
  int code = kDigitCodes[digit];
  for (int bit = 0; bit < 7; ++bit)
    if (code & (1 << bit)) s.FillRect(c, seg[bit]);
}

void drawMosaic(surface& s, canvasModel* model, const Rect& rr) {
  Rect r = rr.Normalized();
  if (!finiteRect(r) || r.Empty()) return;
  const Image* img = model ? model->pixelated() : nullptr;
  if (img) {
    // The image is laid over the whole canvas and limited to r, so the cells keep their place
    // wherever the rectangle lies. Its pixels come from the shots, so earlier annotations are not
    // part of the mosaic.
    s.DrawImage(img, model->canvas.Normalized(), r);
    return;
  }
  s.FillRect(kMosaicFallback, r);
}

}  // namespace shotwin
