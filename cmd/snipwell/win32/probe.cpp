/*
 * Prints what the picker finds at one screen point, first as a window and then as a control,
 * followed by up to eight top-level windows in z-order.
 */
#include <fmt/format.h>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/overlay.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/base/text.h"
#include "pkg/sys/win32/dpi.h"

namespace snipwell {

namespace {

std::string pickLine(const char* found, const char* nil, const shotwin::PickResult& r) {
  if (!r.Found) return nil;
  return fmt::format(fmt::runtime(found), saturate64(r.Rect.X), saturate64(r.Rect.Y), saturate64(r.Rect.W), saturate64(r.Rect.H),
                     text::Quote(r.Title));
}

}  // namespace

int runProbe(double x, double y, const Streams& io) {
  sys::win32::UsePhysicalPixels();
  // With no own window to skip, the picker considers every usable window.
  picker pick(nullptr);
  std::string out = fmt::format(texts::kProbeLine, saturate64(x), saturate64(y));
  pick.setControl(false);
  out += pickLine(texts::kProbeWindow, texts::kProbeWindowNil, pick.Pick(x, y));
  pick.setControl(true);
  pick.clearCache();
  out += pickLine(texts::kProbeControl, texts::kProbeControlNil, pick.Pick(x, y));
  out += texts::kProbeZOrder;
  int i = 0;
  // usableWindow is not asked here, so windows the picker passes over can be seen in the list too.
  forEachTopWindow([&](HWND w) {
    const LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
    const winRect r = winFrameRect(w);
    out += fmt::format(texts::kProbeZLine, ++i, uintptr_t(w), IsWindowVisible(w) ? 1 : 0, uint32_t(ex),
                       text::Quote(winClassName(w)), text::Quote(winTitle(w)), r.left, r.top, r.right, r.bottom);
    // i was raised while formatting the line: the eighth window gives 8 < 8, which ends the walk.
    return i < 8;
  });
  io.out(out);
  return kExitDone;
}

}  // namespace snipwell
