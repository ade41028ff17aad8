/*
 * Selects which window captures matter for a picked rectangle and cuts the picked region out of
 * one. Candidates are compared with the rectangle, captures are limited by a count, and the first
 * successful one wins. The cut then maps each output pixel's centre to the canvas and on to the
 * nearest source pixel, without blending. The functions keep no state, so the caller holds the
 * candidates and the capture count.
 */
#include "pkg/shotwin/compose.h"

#include <climits>
#include <cmath>
#include <new>
#include <vector>

#include "pkg/shotwin/pixel.h"

namespace shotwin {

bool SameRect(const Rect& a, const Rect& b) {
  return std::abs(a.X - b.X) <= 2 && std::abs(a.Y - b.Y) <= 2 && std::abs(a.W - b.W) <= 2 &&
         std::abs(a.H - b.H) <= 2;
}

bool WorthProbing(const Candidate& c, const Rect& picked) { return SameRect({c.X, c.Y, c.W, c.H}, picked); }

// The argument counts captures already made: 3 allows a fourth, 4 refuses a fifth.
bool WithinBudget(int capturesMade) { return capturesMade < 4; }

// List order decides between several captures, so the caller must put the preferred window first.
std::optional<Candidate> Choose(const std::vector<Candidate>& candidates) {
  for (const Candidate& c : candidates)
    if (c.Probe == Probe::Captured) return c;
  return std::nullopt;
}

RGB8 opaqueAt(const Image& img, int x, int y) {
  RGBA16 c = img.At(x, y);
  // Channels are 16 bits wide and already multiplied by alpha; the high byte is the 8-bit value.
  return {uint8_t(c.R >> 8), uint8_t(c.G >> 8), uint8_t(c.B >> 8), 255};
}

std::optional<Image> ComposeRegion(const Image* img, Rect P, Rect R, double s) {
  if (!img || img->EmptyBounds()) return std::nullopt;
  P = P.Normalized();
  R = R.Normalized();
  if (!finiteRect(P) || !finiteRect(R) || P.Empty() || R.Empty() || P.Intersect(R).Empty()) return std::nullopt;
  // A scale that is zero, negative or not finite becomes 1 instead of failing the cut.
  if (!finite(s) || s <= 0) s = 1;
  // Adding 0.5 before truncating rounds to the nearest size: 100.3 at scale 1.5 is 150.45 and
  // gives 150 pixels.
  int64_t w = truncIdx(R.W * s + 0.5), h = truncIdx(R.H * s + 0.5);
  if (w <= 0 || w > 30000 || h <= 0 || h > 30000) return std::nullopt;
  std::optional<Image> outOpt = Image::New(PixelFormat::RGBA, int(w), int(h));
  if (!outOpt) return std::nullopt;
  Image& out = *outOpt;
  const int iw = img->Width(), ih = img->Height();
  // Source columns once per call, not per pixel; kOutside: outside the placement (bounds may be
  // negative, so no small number will do).
  constexpr int kOutside = INT_MIN;
  std::vector<int> cols;
  try {
    cols.resize(size_t(w));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (int j = 0; j < w; ++j) {
    double x = R.X + (j + 0.5) / s;
    // The range is half-open, so a centre exactly on the right edge is outside.
    if (!(x >= P.X && x < P.X + P.W)) {
      cols[j] = kOutside;
      continue;
    }
    // With a placement at 10 of width 4 and an image 2 pixels wide, x = 12.5 gives 2.5 / 4 * 2 =
    // 1.25, hence column 1.
    int64_t sx = img->MinX + truncIdx((x - P.X) / P.W * iw);
    // Rounding in the division can land one past the last column, so the index is held inside the
    // bounds.
    if (sx > img->MaxX - 1) sx = img->MaxX - 1;
    if (sx < img->MinX) sx = img->MinX;
    cols[j] = int(sx);
  }
  const bool premultiplied = img->Format == PixelFormat::RGBA;
  for (int i = 0; i < h; ++i) {
    double y = R.Y + (i + 0.5) / s;
    // Rows outside the placement are left as they were created, which keeps them transparent.
    if (!(y >= P.Y && y < P.Y + P.H)) continue;
    int64_t sy = img->MinY + truncIdx((y - P.Y) / P.H * ih);
    if (sy > img->MaxY - 1) sy = img->MaxY - 1;
    if (sy < img->MinY) sy = img->MinY;
    uint8_t* row = out.Pix.data() + size_t(i) * out.Stride;
    // The row pointer stands at column MinX, so the fast path below subtracts MinX from its
    // absolute column index.
    const uint8_t* src = img->Pix.data() + img->Offset(img->MinX, int(sy));
    for (int j = 0; j < w; ++j) {
      if (cols[j] == kOutside) continue;
      uint8_t* p = row + size_t(j) * 4;
      if (premultiplied) {
        // The opaque colour of a premultiplied pixel is its bytes with alpha 255.
        const uint8_t* q = src + size_t(cols[j] - img->MinX) * 4;
        p[0] = q[0], p[1] = q[1], p[2] = q[2], p[3] = 255;
        continue;
      }
      // Other formats go through the colour conversion, which multiplies by alpha before the alpha
      // is forced to 255.
      RGB8 c = opaqueAt(*img, cols[j], int(sy));
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
    }
  }
  return outOpt;
}

}  // namespace shotwin
