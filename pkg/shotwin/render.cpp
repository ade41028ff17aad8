/*
 * Paints the session's state as pixels: the frame shown on the overlay and the exported image.
 * Frames are layered bottom up, from the dimmed desktop through selection, window content,
 * annotations and hover to toolbar, magnifier and hint, so the order of calls is the stacking
 * order. An export has only the shots, the window content and the finished shapes, at the scale
 * model_ gives for its middle. Render and Export wrap the inner functions: a std::bad_alloc from
 * them finishes the session with an Error result. Cached backgrounds from model_ are a shortcut
 * that must give the same pixels as drawing the shots.
 */
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "pkg/shotwin/pixel.h"
#include "pkg/shotwin/session.h"

namespace shotwin {

namespace {
constexpr Color kWhite{255, 255, 255, 255}, kOpaqueBlack{0, 0, 0, 255}, kDim{0, 0, 0, 115},
    kHandleRing{51, 51, 51, 217}, kTagBg{20, 20, 20, 209}, kHoverFill{41, 128, 250, 41},
    kHoverFrame{89, 173, 255, 255}, kCrossHair{255, 71, 71, 230}, kPill{15, 15, 15, 219};
constexpr double kTagSize = 12, kHintSize = 13, kMagBox = 118, kMagZoom = 8;
constexpr int64_t kMaxFramePixels = 64000000;
}  // namespace

// These are canvas units, so at a scale of 1.5 the exported image has more pixels than the label
// says.
std::string sizeLabel(const Rect& r) { return fmt::format("{} × {}", roundIdx(r.W), roundIdx(r.H)); }

void drawTag(surface& s, TextEngine* text, const std::string& str, Color textColor, double x, double y,
             double size, Color bg) {
  if (!text || str.empty() || !finite(x) || !finite(y)) return;
  TextSize ts = text->Measure(str, size);
  if (!finite(ts.W) || !finite(ts.H) || ts.W <= 0 || ts.H <= 0) return;
  s.FillRoundRect(bg, {x, y, ts.W + 14, ts.H + 6}, 4);
  TextMask m = text->Raster(str, size);
  // The mask comes from the host: one shorter than its stated size is skipped, and the plate stays
  // blank.
  if (m.W > 0 && m.H > 0 && m.Mask.size() >= size_t(m.W) * size_t(m.H))
    s.DrawMask(m.Mask, m.W, m.H, x + 7, y + 3, 1, {}, textColor);
}

void drawHint(surface& s, TextEngine* text, const std::string& str, const Rect& screen) {
  if (!text || str.empty()) return;
  TextSize ts = text->Measure(str, kHintSize);
  if (!finite(ts.W) || !finite(ts.H) || ts.W <= 0 || ts.H <= 0) return;
  double pw = ts.W + 32;
  Rect pill{screen.MidX() - pw / 2, screen.Y + screen.H - 62, pw, 30};
  s.FillRoundRect(kPill, pill, 15);
  TextMask m = text->Raster(str, kHintSize);
  if (m.W < 1) return;
  if (m.H > 0 && m.Mask.size() >= size_t(m.W) * size_t(m.H))
    s.DrawMask(m.Mask, m.W, m.H, pill.X + 16, pill.Y + (30 - m.H) / 2.0, 1, {}, kWhite);
}

FrameSize frameSize(const Rect& canvas, double s) {
  if (!finite(s) || s <= 0) s = 1;
  int64_t w = roundIdx(canvas.W * s), h = roundIdx(canvas.H * s);
  if (w < 1 || h < 1) w = h = 1, s = 1;
  if (double(w) * double(h) > double(kMaxFramePixels)) {
    // Area goes with the square of the scale, hence the root: 16000 × 16000 at scale 1 is four
    // times the limit, so the scale halves and gives 8000 × 8000. The scale returned is the one to
    // draw with, not the one asked for.
    s = s * std::sqrt(double(kMaxFramePixels) / (double(w) * double(h)));
    w = std::max<int64_t>(1, roundIdx(canvas.W * s));
    h = std::max<int64_t>(1, roundIdx(canvas.H * s));
  }
  return {w, h, s};
}

// Whether drawing the shots clipped to sel over the dimmed background gives, inside sel's
// pixels, the lit background: each shot must cover the same of those pixels and sample the
// same image columns there as when drawn unclipped.
bool Session::litMatches(const surface& sf, const Rect& sel) const {
  const PxRange S = sf.rectPx(sel);
  for (const Shot& shot : shots_) {
    auto whole = sf.planImage(shot.Img.get(), shot.Rect.Normalized(), {});
    auto clipped = sf.planImage(shot.Img.get(), shot.Rect.Normalized(), sel);
    PxRange in{};
    if (whole) {
      in = {std::max(whole->px.x0, S.x0), std::max(whole->px.y0, S.y0), std::min(whole->px.x1, S.x1),
            std::min(whole->px.y1, S.y1)};
      if (in.x0 >= in.x1 || in.y0 >= in.y1) in = {};
    }
    // The range was reset if either axis was empty, so looking at x is enough.
    const bool inEmpty = in.x0 >= in.x1;
    if (!clipped) {
      if (inEmpty) continue;
      return false;
    }
    const PxRange& c = clipped->px;
    if (inEmpty || c.x0 != in.x0 || c.x1 != in.x1 || c.y0 != in.y0 || c.y1 != in.y1) return false;
    // Both lists are indexed by pixel column from their own start, so the unclipped one is entered
    // at the first shared column: with the shot starting at pixel 0 and the selection at 100, 100
    // entries are skipped.
    if (!std::equal(clipped->cols.begin(), clipped->cols.end(), whole->cols.begin() + (in.x0 - whole->px.x0)))
      return false;
  }
  return true;
}

// The dimmed background with the rectangle S of the lit one.
void Session::copyLit(surface& sf, const Bytes& bg, const Bytes& lit, const PxRange& S) {
  // S must lie within the surface, and both backgrounds must share its stride and size, as the
  // same offsets are used for all three buffers.
  const size_t stride = size_t(sf.stride);
  uint8_t* d = sf.pix.data();
  std::memcpy(d, bg.data(), size_t(S.y0) * stride);
  for (int64_t y = S.y0; y < S.y1; ++y) {
    // With a stride of 40 and S from column 2 to 5, bytes 0..7 and 20..39 come from bg and 8..19
    // from lit.
    const size_t row = size_t(y) * stride, a = size_t(S.x0) * 4, b = size_t(S.x1) * 4;
    std::memcpy(d + row, bg.data() + row, a);
    std::memcpy(d + row + a, lit.data() + row + a, b - a);
    std::memcpy(d + row + b, bg.data() + row + b, stride - b);
  }
  const size_t tail = size_t(S.y1) * stride;
  std::memcpy(d + tail, bg.data() + tail, bg.size() - tail);
}

std::optional<Frame> Session::Render() {
  try {
    return render();
  } catch (const std::bad_alloc&) {
    result_ = ResultKind::Error;
    finished_ = true;
    return std::nullopt;
  }
}

ImagePtr Session::Export() {
  try {
    return exportImage();
  } catch (const std::bad_alloc&) {
    result_ = ResultKind::Error;
    finished_ = true;
    return nullptr;
  }
}

Frame Session::render() {
  FrameSize fs = frameSize(canvas_, renderScale_);
  // Keeps w * 4 within an int for the stride; throwing bad_alloc takes the same way out as memory
  // running short.
  if (fs.w > INT_MAX / 4 || fs.h > INT_MAX) throw std::bad_alloc();
  const int w = int(fs.w), h = int(fs.h);
  const double s = fs.scale;

  // 1. The dimmed desktop, and the selection undimmed: taken from the lit background where
  // that gives the same pixels.
  const bool selected = hasSelection_ && !selection_.Empty();
  const Rect sel = selection_.Normalized();
  surface sf;
  bool selDrawn = false;
  const Bytes* bg = model_.background(w, h, s);
  if (bg && bg->size() == size_t(w) * size_t(h) * 4) {
    // Not zeroed, since one of the two copies below overwrites the whole surface.
    sf = newSurface(w, h, canvas_.X, canvas_.Y, s, false, frames_.get());
    const Bytes* lit = selected ? model_.litBackground(w, h, s) : nullptr;
    if (lit && lit->size() == bg->size() && litMatches(sf, sel)) {
      copyLit(sf, *bg, *lit, sf.rectPx(sel));
      selDrawn = true;
    } else {
      std::memcpy(sf.pix.data(), bg->data(), bg->size());
    }
  } else {
    sf = newSurface(w, h, canvas_.X, canvas_.Y, s, true, frames_.get());
    for (const Shot& shot : shots_) sf.DrawImage(shot.Img.get(), shot.Rect.Normalized(), {});
    sf.FillRect(kDim, canvas_);
  }

  // 2. The selection, undimmed, with its frame, size tag and handles.
  if (selected) {
    if (!selDrawn)
      for (const Shot& shot : shots_) sf.DrawImage(shot.Img.get(), shot.Rect.Normalized(), sel);
    sf.StrokeRect(kWhite, sel, 1);
    // The tag sits 24 above the selection unless that is less than 2 below the canvas's top: with
    // the canvas at 0, a selection at 26 puts it at 2, and one at 20 puts it inside at 26.
    double ty = canvas_.Y + 2 > sel.Y - 24 ? sel.Y + 6 : sel.Y - 24;
    drawTag(sf, text_, sizeLabel(sel), kWhite, sel.X, ty, kTagSize, kTagBg);
    for (Handle hd = 0; hd < 8; ++hd) {
      Point c = HandleCenter(hd, sel);
      sf.FillEllipse(kWhite, c, 4.5, 4.5);
      sf.StrokeEllipse(kHandleRing, c, 4, 4, 1);
    }
  }

  // 3. The window's own content.
  if (auto comp = completion()) sf.DrawImage(comp->img, comp->rect, {});

  // 4. The annotations and the drag preview.
  for (const Shape& shape : doc_.Shapes()) drawShape(sf, &model_, text_, shape);
  if (drag_.hasPreview) drawShape(sf, &model_, text_, drag_.preview);

  // 5. The hover highlight.
  if (!hasSelection_ && hov_.found && !hov_.rect.Empty()) {
    Rect r = hov_.rect.Normalized();
    sf.FillRect(kHoverFill, r);
    sf.StrokeRect(kHoverFrame, r.Inset(-1), 2);
    if (!hov_.title.empty()) {
      double ty = canvas_.Y + 2 > r.Y - 22 ? r.Y + 6 : r.Y - 22;
      drawTag(sf, text_, hov_.title, kWhite, r.X, ty, kTagSize, kTagBg);
    }
  }

  // 6-8. Toolbar, magnifier, hint.
  toolbarDraw(sf, Toolbar(), tool_, colorIndex_, widthIndex_, doc_.CanUndo(), doc_.CanRedo());
  drawMagnifier(sf);
  if (!hint_.empty()) drawHint(sf, text_, hint_, screenFor(cursor_));

  Frame f;
  f.W = sf.w;
  f.H = sf.h;
  f.Stride = sf.stride;
  // Moved, not copied: a recycled block goes back to its recycler when the host drops the frame.
  f.Pix = std::move(sf.pix);
  return f;
}

void Session::drawMagnifier(surface& sf) {
  const Shot* shot = model_.shotContaining(cursor_.X, cursor_.Y);
  if (!shot || !shot->Img) return;
  const Rect sr = shot->Rect.Normalized();
  if (!sr.Contains(cursor_)) return;
  const Rect& c = canvas_;
  double lx = (cursor_.X - c.X) + 24;
  // Flips to the cursor's left near the right edge: on a 1920-wide canvas, a cursor at 1800 would
  // end the box at 1942, past 1916, so it starts at 1658 instead.
  if (lx + kMagBox > c.W - 4) lx = (cursor_.X - c.X) - kMagBox - 24;
  double ly = (cursor_.Y - c.Y) + 24;
  if (ly + kMagBox + 30 > c.H - 4) ly = (cursor_.Y - c.Y) - kMagBox - 30;
  const Rect box{c.X + std::max(4.0, lx), c.Y + std::max(4.0, ly), kMagBox, kMagBox};
  // Shifts the enlarged shot so that the cursor's point lands on the box's middle: with the cursor
  // 100 units in from the shot's left edge, dest starts 800 left of that middle. The box shows 118
  // / 8 = 14.75 units across.
  const Rect dest{box.MidX() - (cursor_.X - sr.X) * kMagZoom, box.MidY() - (cursor_.Y - sr.Y) * kMagZoom,
                  sr.W * kMagZoom, sr.H * kMagZoom};
  sf.DrawImage(shot->Img.get(), dest, box);
  sf.Line(false, kCrossHair, {box.MidX(), box.Y}, {box.MidX(), box.Y + kMagBox}, 1);
  sf.Line(false, kCrossHair, {box.X, box.MidY()}, {box.X + kMagBox, box.MidY()}, 1);
  sf.StrokeRect(kWhite, box.Inset(-0.5), 1);
  // The label counts the shot's image pixels: 100 units in at scale 1.5 reads 150.
  double k = finite(shot->Scale) && shot->Scale > 0 ? shot->Scale : 1;
  std::string label = fmt::format("{}, {}", roundIdx((cursor_.X - sr.X) * k), roundIdx((cursor_.Y - sr.Y) * k));
  if (hasSelection_ && !selection_.Empty()) label += "   " + sizeLabel(selection_.Normalized());
  double ty = c.Y + c.H < box.Y + kMagBox + 4 + 22 ? box.Y - 24 : box.Y + kMagBox + 4;
  drawTag(sf, text_, label, kWhite, box.X, ty, kTagSize, kTagBg);
}

ImagePtr Session::exportImage() {
  Rect r = effectiveSelection().Intersect(canvas_);
  if (r.Empty() || r.W < 1 || r.H < 1) return nullptr;
  double s = model_.scaleAt(r.MidX(), r.MidY());
  int64_t w = roundIdx(r.W * s), h = roundIdx(r.H * s);
  // A side over 30000 pixels gives no image, but unlike failed memory it doesn't end the session.
  if (!(w > 0 && w <= 30000 && h > 0 && h <= 30000)) return nullptr;
  // Opaque black under everything: a fill of r covers every pixel (the surface is r rounded,
  // the fill r rounded outwards), so the memory needs no zeroing and the first shot can be
  // drawn row by row right after its row's black.
  surface sf = newSurface(int(w), int(h), r.X, r.Y, s, false, frames_.get());
  sf.rgbaOrder = true;  // drawn straight in the image's byte order
  // Without shots there is no FillThenImage to lay the black.
  if (shots_.empty()) sf.FillRect(kOpaqueBlack, r);
  for (size_t i = 0; i < shots_.size(); ++i) {
    const Shot& shot = shots_[i];
    if (i == 0)
      sf.FillThenImage(kOpaqueBlack, shot.Img.get(), shot.Rect.Normalized());
    else
      sf.DrawImage(shot.Img.get(), shot.Rect.Normalized(), {});
  }
  if (auto comp = completion()) sf.DrawImage(comp->img, comp->rect, r);
  // The drag preview is left out here, so an unfinished shape isn't exported.
  for (const Shape& shape : doc_.Shapes()) drawShape(sf, &model_, text_, shape);
  return std::make_shared<const Image>(sf.takeRGBA());
}

}  // namespace shotwin
