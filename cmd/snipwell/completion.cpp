/*
 * Finds a picture of a window's content by trying the windows that share its frame. A request is
 * turned into a frame rectangle, the walk probes candidates in the order the back end lists them,
 * and each probe prints the window first and raises it only if the print fails or is blank. The
 * usable picture is then composed for the selection. The statistics are shared by these steps: a
 * capture resets them but keeps the walk's counters, and the probe reads them right afterwards.
 */
#include "cmd/snipwell/completion.h"

#include <cstdlib>
#include <memory>
#include <new>

namespace snipwell {

imageStat imageStats(const shotwin::Image* img) {
  // Returning here also guarantees at least one sample for the division at the end.
  if (!img || img->EmptyBounds() || !img->Pix.data()) return {true, 0};
  const int w = img->Width(), h = img->Height();
  // The step comes from the width alone and serves both axes: 1920 × 200 gives step 20, hence 96
  // columns but 10 rows.
  const int step = w / 96 > 1 ? w / 96 : 1;
  const uint8_t* ref = img->Pix.data() + img->Offset(img->MinX + w / 2, img->MinY + h / 2);
  int64_t samples = 0, dark = 0, ink = 0;
  for (int y = 0; y < h; y += step) {
    for (int x = 0; x < w; x += step) {
      const uint8_t* p = img->Pix.data() + img->Offset(img->MinX + x, img->MinY + y);
      ++samples;
      // A channel may differ by exactly 12 and still match the centre.
      if (std::abs(p[0] - ref[0]) > 12 || std::abs(p[1] - ref[1]) > 12 || std::abs(p[2] - ref[2]) > 12) ++ink;
      if (p[0] + p[1] + p[2] < 24) ++dark;
    }
  }
  // dark / samples >= 0.995, in integers so that exactly 99.5 % counts.
  return {dark * 1000 >= samples * 995, double(ink) / double(samples)};
}

shotwin::ImagePtr completionWalk::complete(uintptr_t owner, shotwin::Rect ownerRect, const shotwin::Rect& selection,
                                           double scale, winRect (*frameOf)(uintptr_t)) {
  if (!owner) return nullptr;
  try {
    shotwin::Rect r = ownerRect;
    // The owner serves only to find the frame; the picture may come from another window with the
    // same frame.
    if (r.Empty() && frameOf) r = frameOf(owner).toRect();
    if (r.Empty()) return nullptr;
    auto img = walkCompletion(r, selection, scale);
    if (!img) return nullptr;
    return std::make_shared<const shotwin::Image>(std::move(*img));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<shotwin::Image> completionWalk::walkCompletion(const shotwin::Rect& windowRect,
                                                             const shotwin::Rect& selection, double scale) {
  std::vector<shotwin::Candidate> cands = desk_.sameRectTopWindows(ourHwnd_, windowRect);
  stats_.candidates = int(cands.size());
  stats_.probed = 0;
  stats_.finalHwnd = 0;
  int captures = 0;
  for (auto& c : cands) {
    // Skipped candidates cost no budget; failed captures do.
    if (!shotwin::WorthProbing(c, windowRect) || !shotwin::WithinBudget(captures)) continue;
    // The outcome is written into the list through the reference, where Choose reads it below.
    auto img = probeCandidate(c.Hwnd, selection, scale, c.Probe);
    ++captures;
    stats_.candidates = int(cands.size());
    stats_.probed = captures;
    stats_.finalHwnd = 0;
    if (auto chosen = shotwin::Choose(cands); chosen && chosen->Hwnd == c.Hwnd && img) {
      stats_.finalHwnd = c.Hwnd;
      return img;
    }
  }
  return std::nullopt;
}

std::optional<shotwin::Image> completionWalk::probeCandidate(uintptr_t window, const shotwin::Rect& selection,
                                                             double scale, shotwin::Probe& outcome) {
  auto img = captureWindow(window, selection, scale);
  // finalBlank is set only when the raised picture was blank, which separates Blank from Failed.
  if (img) outcome = shotwin::Probe::Captured;
  else outcome = stats_.finalBlank ? shotwin::Probe::Blank : shotwin::Probe::Failed;
  return img;
}

std::optional<shotwin::Image> completionWalk::captureWindow(uintptr_t window, const shotwin::Rect& selection,
                                                            double scale) {
  const int candidates = stats_.candidates, probed = stats_.probed;
  stats_ = {};
  stats_.candidates = candidates;
  stats_.probed = probed;
  const auto wr = desk_.windowRect(window);
  if (!wr) return std::nullopt;
  // Widened before subtracting, since the difference of two extreme coordinates can overflow an
  // int. The range check then makes the narrowing below lossless.
  const int64_t w = int64_t(wr->right) - wr->left, h = int64_t(wr->bottom) - wr->top;
  if (w < 1 || w > kMaxCaptureSide || h < 1 || h > kMaxCaptureSide) return std::nullopt;
  const shotwin::Rect placement = wr->toRect();

  std::optional<shotwin::Image> pw;
  // Stays blank when printing is skipped or fails, so pwBlank is true then too.
  imageStat pwStat{true, 0};
  if (!forceFallback_) {
    if (auto r = desk_.printWindowImage(window, int(w), int(h))) pw = std::move(*r);
  }
  if (pw) pwStat = imageStats(&*pw);
  stats_.pwBlank = pwStat.blank;
  if (pw && !pwStat.blank) {
    stats_.method = kMethodPrintWindow;
    stats_.pwInk = stats_.inkRatio = pwStat.ink;
    return shotwin::ComposeRegion(&*pw, placement, selection, scale);
  }
  const double pwInk = pw ? pwStat.ink : 0;
  // Frees the print before the raise allocates another bitmap; at 16384 × 16384 × 4 bytes each
  // takes 1 GiB.
  pw.reset();

  auto raised = desk_.raiseAndCapture(window, int(w), int(h));
  if (!raised) {
    stats_.method = kMethodPrintWindow;
    stats_.pwBlank = true;
    return std::nullopt;
  }
  const imageStat st = imageStats(&*raised);
  stats_.method = kMethodRaise;
  stats_.pwInk = pwInk;
  stats_.inkRatio = st.ink;
  stats_.finalBlank = st.blank;
  stats_.fallback = true;
  if (st.blank) return std::nullopt;
  return shotwin::ComposeRegion(&*raised, placement, selection, scale);
}

}  // namespace snipwell
