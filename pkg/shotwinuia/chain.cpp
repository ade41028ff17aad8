/*
 * Turns the raw elements reported by two accessibility back ends into a short, ordered chain of
 * elements, and picks the DPI switch to use. A pick runs through pickRawFrom, which chooses a back
 * end and trims its list with TrimToTopWindow, and then finishPick, which has BuildChain filter
 * the raws and name their types. Lists run from the deepest element outwards, and both trimming
 * and filtering depend on that order. The code keeps no state, and system calls arrive as function
 * arguments, so it can run without a desktop.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "pkg/shotwinuia/shotwinuia.h"
#include "pkg/shotwinuia/texts.h"

namespace shotwinuia {

namespace {

constexpr double kHuge = 1e308;

bool finiteValue(double v) { return std::fabs(v) < kHuge; }  // NaN compares false

constexpr int kFirstControlType = 50000;
// Indexed by id - 50000, so order matters: 50032 is "window". The array size must match the number
// of names, since a slot left over would hold a null pointer that controlTypeName turns into a
// string.
constexpr std::array<const char*, 43> kControlTypes = {
    "button",   "calendar", "checkbox",  "combobox",   "edit",        "hyperlink",   "image",   "listitem",
    "list",     "menu",     "menubar",   "menuitem",   "progressbar", "radiobutton", "scrollbar", "slider",
    "spinner",  "statusbar", "tab",      "tabitem",    "text",        "toolbar",     "tooltip", "tree",
    "treeitem", "custom",   "group",     "thumb",      "datagrid",    "dataitem",    "document", "splitbutton",
    "window",   "pane",     "header",    "headeritem", "table",       "titlebar",    "separator", "semanticzoom",
    "appbar",   "audio",    "video"};

// Indexed by role - 1, because roles start at 1: role 10 is "client". The size must match the
// names here too.
constexpr std::array<const char*, 63> kRoles = {
    "titlebar",     "menubar",     "scrollbar",   "grip",         "sound",         "cursor",       "caret",
    "alert",        "window",      "client",      "menupopup",    "menuitem",      "tooltip",      "application",
    "document",     "pane",        "chart",       "dialog",       "border",        "group",        "separator",
    "toolbar",      "statusbar",   "table",       "columnheader", "rowheader",     "column",       "row",
    "cell",         "link",        "helpballoon", "character",    "list",          "listitem",     "outline",
    "outlineitem",  "pagetab",     "propertypage", "indicator",   "graphic",       "statictext",   "text",
    "button",       "checkbutton", "radiobutton", "combobox",     "droplist",      "progressbar",  "dial",
    "hotkeyfield",  "slider",      "spinbutton",  "diagram",      "animation",     "equation",     "buttondropdown",
    "buttonmenu",   "buttondropdowngrid", "whitespace", "pagetablist", "clock",    "splitbutton",  "ipaddress"};

// A raw that repeats the element kept below it: the same rectangle within half a pixel, and
// names that agree (either empty, or both equal).
bool redundant(const shotwin::Rect& keptRect, const std::string& keptName, const Raw& r) {
  const bool namesMatch = keptName.empty() || r.Name.empty() || keptName == r.Name;
  return namesMatch && nearlySame(keptRect, r.Rect);
}

// Called once neither back end gave raws, so a result with a value here is an empty list and gets
// a stock text in place of an error message.
std::string errorText(const zum::Result<std::vector<Raw>>& r) {
  return r.has_value() ? std::string(texts::kNoErrorText) : r.error().message;
}

}  // namespace

bool validRect(const shotwin::Rect& r) {
  return finiteValue(r.X) && finiteValue(r.Y) && finiteValue(r.W) && finiteValue(r.H) && std::fabs(r.W) > 0 &&
         std::fabs(r.H) > 0;
}

// Position and size are compared separately, so right or bottom edges may lie up to 1 apart. A NaN
// field makes the answer false.
bool nearlySame(const shotwin::Rect& a, const shotwin::Rect& b) {
  const shotwin::Rect p = a.Normalized(), q = b.Normalized();
  return std::fabs(p.X - q.X) <= 0.5 && std::fabs(p.Y - q.Y) <= 0.5 && std::fabs(p.W - q.W) <= 0.5 &&
         std::fabs(p.H - q.H) <= 0.5;
}

std::vector<Element> BuildChain(std::span<const Raw> raws, int maximum) {
  const size_t max = maximum <= 0 ? size_t(kMaxChain) : size_t(maximum);
  std::vector<Element> out;
  shotwin::Rect kept;
  // Raws come deepest first, so stopping at the limit loses the outermost ones, even the last raw.
  for (size_t i = 0; i < raws.size() && out.size() < max; ++i) {
    const Raw& r = raws[i];
    if (!validRect(r.Rect)) continue;
    // The comparison is with the last element kept, not the last raw seen, so small differences
    // cannot add up: for widths 10, 10.4 and 10.8 the second is dropped and the third, 0.8 from
    // the first, stays.
    if (i + 1 < raws.size() && !out.empty() && redundant(kept, out.back().Name, r)) continue;
    kept = r.Rect.Normalized();
    out.push_back({kept.X, kept.Y, kept.W, kept.H, r.Name, semanticType(r), 0});
  }
  // Depth counts kept elements, so it has no gaps where raws were skipped.
  for (size_t i = 0; i < out.size(); ++i) out[i].Depth = int(i);
  return out;
}

bool sameWindow(uintptr_t a, uintptr_t b) {
  const uint32_t lowA = uint32_t(a), lowB = uint32_t(b);
  // Zero means no window, so two zeros do not match.
  return lowA != 0 && lowA == lowB;
}

std::vector<Raw> TrimToTopWindow(std::vector<Raw> raws, uintptr_t top) {
  if (top == 0) return raws;
  auto ofTop = [&](const Raw& r) { return sameWindow(r.HWND, top); };
  // Searching from the back finds the outermost match, and base() points one past it. For windows
  // 10, 20, 20, 30 and top 20 only the 30 is erased. Without a match base() would be begin() and
  // the whole list would go, hence the check.
  const auto outermost = std::find_if(raws.rbegin(), raws.rend(), ofTop);
  if (outermost != raws.rend()) raws.erase(outermost.base(), raws.end());
  return raws;
}

std::string controlTypeName(int id) {
  if (id <= 0) return {};
  if (id >= kFirstControlType && id < kFirstControlType + int(kControlTypes.size()))
    return kControlTypes[size_t(id - kFirstControlType)];
  return fmt::format("ct{}", id);
}

std::string msaaRoleName(int id) {
  if (id <= 0) return {};
  if (id <= int(kRoles.size())) return kRoles[size_t(id - 1)];
  return fmt::format("role{}", id);
}

std::string semanticType(const Raw& r) {
  // ControlTypeID holds a control type or an MSAA role depending on FromMSAA, so the flag must
  // choose the table.
  if (!r.FromMSAA) return controlTypeName(r.ControlTypeID);
  return r.RoleName.empty() ? msaaRoleName(r.ControlTypeID) : r.RoleName;
}

std::optional<shotwin::Rect> rectFromDoubles(std::span<const double> v) {
  // Values beyond the fourth are not used but must still be finite. A zero extent passes here and
  // is left to BuildChain to skip.
  if (v.size() < 4 || !std::all_of(v.begin(), v.end(), finiteValue)) return std::nullopt;
  return shotwin::Rect{v[0], v[1], v[2], v[3]}.Normalized();
}

// Failure codes are negative as int32_t; the cast keeps a minus sign out of the hex digits.
std::string hresultText(int32_t hr) { return fmt::format("0x{:08X}", uint32_t(hr)); }

zum::Result<std::vector<Raw>> pickRawFrom(const zum::Result<std::vector<Raw>>& uia,
                                          const std::function<zum::Result<std::vector<Raw>>()>& msaa,
                                          uintptr_t top) {
  // An empty list counts as a failure. Trimming keeps at least the matching raw, so a non-empty
  // list stays non-empty.
  if (uia && !uia->empty()) return TrimToTopWindow(*uia, top);
  const auto m = msaa();
  if (m && !m->empty()) return TrimToTopWindow(*m, top);
  return zum::Fail(fmt::format(fmt::runtime(texts::kBothFailed), errorText(uia), errorText(m)));
}

zum::Result<std::vector<Element>> finishPick(const zum::Result<std::vector<Raw>>& raws, int x, int y) {
  if (!raws) return std::unexpected(raws.error());
  auto chain = BuildChain(*raws, kMaxChain);
  // Reached when there were raws but none had a usable rectangle.
  if (chain.empty()) return zum::Fail(fmt::format(fmt::runtime(texts::kNothingAt), x, y));
  return chain;
}

DPIOutcome ensureDPIAwarenessWith(const DPISwitches& s) {
  if (s.perMonitorV2) {
    // A zero from this switch still counts as success and does not fall through to systemAware,
    // which is tried only when this one is missing.
    if (s.perMonitorV2() != 0) return {true, texts::kDPIPerMonitorV2};
    return {true, texts::kDPIAlreadySet};
  }
  if (s.systemAware) {
    if (s.systemAware() != 0) return {true, texts::kDPISystemAware};
    return {false, texts::kDPISystemAwareFailed};
  }
  return {false, texts::kDPINeither};
}

}  // namespace shotwinuia
