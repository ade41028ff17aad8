#pragma once
// Which user-interface elements lie under a screen point, from the deepest control up to its
// top-level window. UI Automation is asked first, Active Accessibility (MSAA) second; the chain
// rules, names and texts below are plain C++ so both targets test them.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotwin/geom.h"

namespace shotwinuia {

// Whether a back end's rectangle is usable: every field a number of magnitude below 1e308 and
// both extents non-zero (a negative one included).
bool validRect(const shotwin::Rect& r);

// After normalising both, every field within 0.5.
bool nearlySame(const shotwin::Rect& a, const shotwin::Rect& b);

// One element as a back end reports it.
struct Raw {
  shotwin::Rect Rect;  // screen pixels
  std::string Name;
  int ControlTypeID = 0;  // UI Automation control type, or MSAA role
  uintptr_t HWND = 0;     // its window; UI Automation gives only the low 32 bits
  bool FromMSAA = false;
  std::string RoleName;  // MSAA only
};

// One entry of the answer.
struct Element {
  double X = 0, Y = 0, W = 0, H = 0;  // normalised
  std::string Name;
  std::string ControlType;  // lower-case type name
  int Depth = 0;            // 0 for the deepest element
  bool operator==(const Element&) const = default;
};

inline constexpr int kMaxChain = 16;

// Raws (deepest first) to elements: invalid rectangles skipped, a raw that repeats the kept one
// below it dropped (never the last raw), at most maximum elements (0 or less: 16).
std::vector<Element> BuildChain(std::span<const Raw> raws, int maximum);

// Cuts the list after the outermost raw of the top-level window top, dropping ancestors such
// as the desktop; unchanged when top is 0 or absent from the list.
std::vector<Raw> TrimToTopWindow(std::vector<Raw> raws, uintptr_t top);

// Window handles compare by their low 32 bits: UI Automation reports no more.
bool sameWindow(uintptr_t a, uintptr_t b);

// Lower-case names: empty for 0 or less, "ct%d" / "role%d" beyond the tables.
std::string controlTypeName(int id);
std::string msaaRoleName(int id);
std::string semanticType(const Raw& r);

// Left, top, width, height from the first four of at least four finite values, normalised.
std::optional<shotwin::Rect> rectFromDoubles(std::span<const double> v);

// "0x%08X" of the HRESULT's 32 bits.
std::string hresultText(int32_t hr);

// The raws of a pick: UI Automation's when it has any, else MSAA's (asked only then), each cut
// to the top-level window; else an error naming both causes.
zum::Result<std::vector<Raw>> pickRawFrom(const zum::Result<std::vector<Raw>>& uia,
                                          const std::function<zum::Result<std::vector<Raw>>()>& msaa,
                                          uintptr_t top);

// The answer for a point from its raws: the chain when not empty, else the back ends' error or
// the nothing-found error.
zum::Result<std::vector<Element>> finishPick(const zum::Result<std::vector<Raw>>& raws, int x, int y);

struct DPIOutcome {
  bool ok = false;
  std::string description;
};

// The two process switches; an empty function is one the system lacks. Each returns the
// system call's BOOL.
struct DPISwitches {
  std::function<int()> perMonitorV2;  // SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2)
  std::function<int()> systemAware;   // SetProcessDPIAware
};

DPIOutcome ensureDPIAwarenessWith(const DPISwitches& s);

#ifdef _WIN32
// Keeps screen coordinates physical: per-monitor awareness, else system awareness.
DPIOutcome EnsureDPIAwareness();

// The elements under a point (physical screen pixels), deepest first, at most 16.
zum::Result<std::vector<Element>> ElementFromPoint(int x, int y);

// The window at the point; 0 when the system lacks the call.
uintptr_t WindowFromPoint(int x, int y);
// Its root ancestor; the handle itself when that cannot be asked; 0 for 0.
uintptr_t RootWindow(uintptr_t hwnd);
#endif

}  // namespace shotwinuia
