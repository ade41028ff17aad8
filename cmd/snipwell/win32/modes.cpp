/*
 * Fills the mode table with closures that hold the streams by value and forward to the Win32 mode
 * procedures, so the entries can be called after platformModes has returned.
 */
#include "cmd/snipwell/diag.h"
#include "cmd/snipwell/win32/gditext.h"
#include "cmd/snipwell/win32/overlay.h"
#include "cmd/snipwell/win32/pwprobe.h"
#include "pkg/sys/win32/dpi.h"

namespace snipwell {

void platformModes(Modes& m, const Streams& io) {
  m.overlay = [io](const options& o) { return runOverlay(o, io); };
  m.pin = [io](const options& o) { return runPin(o, io); };
  m.pwProbe = [io](const options& o) { return runPWProbe(o, io); };
  m.probe = [io](double x, double y) { return runProbe(x, y, io); };
  m.dumpToolbar = [io](const shotwin::Rect& bar, const options& o) {
    // The callee gets a raw pointer, so text has to live until it returns.
    auto text = newGdiText();
    return runDumpToolbar(bar, o, text.get(), io);
  };
  m.selfCheck = [io](const options& o) {
    auto text = newGdiText();
    picker pick(nullptr);
    return runSelfCheck(o, {text.get(), &pick, [] { sys::win32::UsePhysicalPixels(); }}, io);
  };
}

}  // namespace snipwell
