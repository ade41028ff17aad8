#pragma once
// --pw-probe on the desktop, and the window pieces it is made of.
#include <windows.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "cmd/snipwell/args.h"
#include "cmd/snipwell/run.h"
#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"
#include "pkg/sys/process.h"

namespace snipwell {

int runPWProbe(const options& o, const Streams& io);

// The top-level windows now present.
std::unordered_set<HWND> snapshotWindows();
// The first visible window in z-order, not in snapshot (when given), of that class and title
// (each when not empty), with a non-empty rectangle; null when none.
HWND scanWindows(const std::unordered_set<HWND>* snapshot, const std::string& cls, const std::string& title);
// scanWindows every 120 ms, pumping our messages, until a window comes or ms pass.
HWND waitForNewWindow(const std::unordered_set<HWND>* snapshot, const std::string& cls, const std::string& title,
                      int ms);
// A bare file name is looked up on the search path.
zum::Result<std::unique_ptr<sys::Process>> startProcess(const std::string& path, const std::vector<std::string>& args);
// A magenta topmost window that never activates over the rectangle; null when a side is
// outside 1..8000 or the window cannot be made.
HWND createProbeOccluder(int left, int top, int right, int bottom);
// The screen's pixels of the rectangle (sides 1..16384); nothing on failure.
std::optional<shotwin::Image> screenCaptureRect(int left, int top, int right, int bottom);

}  // namespace snipwell
