// Active Accessibility back end: the object under the point and its parents.
#include <fmt/format.h>

#include "pkg/shotwinuia/texts.h"
#include "pkg/shotwinuia/win32/com.h"

namespace shotwinuia {

namespace {

using AccessibleObjectFromPointFn = HRESULT(WINAPI*)(uint64_t, void**, variant*);

// Child id 0 names the object itself rather than one of its simple children.
constexpr int32_t kChildSelf = 0;

// A failed call and an invalid rectangle look the same to the caller; a usable one is normalised.
std::optional<shotwin::Rect> accLocation(void* acc, const variant& child) {
  LONG l = 0, t = 0, w = 0, h = 0;
  if (FAILED(comCall(acc, slot::kAccLocation, &l, &t, &w, &h, child))) return std::nullopt;
  const shotwin::Rect r{double(l), double(t), double(w), double(h)};
  if (!validRect(r)) return std::nullopt;
  return r.Normalized();
}

// The callee allocates the name and this side frees it after copying. Success with a null name
// ends as an empty string.
std::string accName(void* acc, const variant& child) {
  wchar_t* name = nullptr;
  if (FAILED(comCall(acc, slot::kAccName, child, &name))) return {};
  std::string s = bstrToString(name);
  freeBSTR(name);
  return s;
}

struct role {
  int32_t number = 0;
  std::string text;
};

// A role comes as a number or as text, so at most one field is filled; with another variant type
// both stay empty.
role accRole(void* acc, const variant& child) {
  variant v;
  role r;
  if (SUCCEEDED(comCall(acc, slot::kAccRole, child, &v))) {
    r.number = v.asInt().value_or(0);
    r.text = v.asString().value_or("");
  }
  // Needed on each path, as variant has no destructor. The text was copied out before.
  v.clear();
  return r;
}

comRef accParent(void* acc) {
  void* dispatch = nullptr;
  if (FAILED(comCall(acc, slot::kAccParent, &dispatch))) dispatch = nullptr;
  // Holds the dispatch reference until return. QueryInterface gives the parent a reference of its
  // own, so dropping this one is right.
  comRef held(dispatch);
  if (!held) return {};
  auto parent = queryInterface(held.get(), kIIDIAccessible);
  return parent ? std::move(*parent) : comRef();
}

}  // namespace

zum::Result<accessibleAt> accessibleFromPoint(int x, int y) {
  static const auto fromPoint = bound<AccessibleObjectFromPointFn>(L"oleacc.dll", "AccessibleObjectFromPoint");
  if (!fromPoint) return std::unexpected(fromPoint.error());
  accessibleAt at;
  void* acc = nullptr;
  const HRESULT hr = (*fromPoint)(packPoint(x, y), &acc, &at.child);
  // Ownership is taken before the result is checked, so a pointer that came with a failure is
  // still released.
  at.acc.reset(acc);
  if (FAILED(hr) || !acc) {
    at.child.clear();
    if (FAILED(hr)) return std::unexpected(hresultError(texts::kMSAAFromPointFailed, hr));
    return zum::Fail(texts::kMSAANoAccessible);
  }
  return at;
}

// Reads each object, then steps to its parent until max, the top, or an object with nothing to
// show. A max of 0 gives an empty list.
std::vector<Raw> msaaChain(comRef acc, const variant& firstChild, uintptr_t top, int max) {
  std::vector<comRef> held;
  held.push_back(std::move(acc));
  variant child = firstChild;  // the caller owns and clears the first child id
  std::vector<Raw> raws;
  for (int i = 0; i < max; ++i) {
    // Stays valid when held grows: moving a comRef moves the pointer, not the COM object.
    void* current = held.back().get();
    Raw r;
    r.FromMSAA = true;
    r.HWND = top;
    if (auto loc = accLocation(current, child)) r.Rect = *loc;
    r.Name = accName(current, child);
    const role ro = accRole(current, child);
    // A text role wins over the table: number 43 alone becomes "button", while a custom text is
    // kept with number 0.
    if (ro.number > 0 || !ro.text.empty()) {
      r.ControlTypeID = ro.number;
      r.RoleName = ro.text.empty() ? msaaRoleName(ro.number) : ro.text;
    }
    // Nothing to show and nothing to name it by: what lies above is no better.
    if (r.Name.empty() && !validRect(r.Rect) && r.ControlTypeID == 0) break;
    raws.push_back(std::move(r));
    comRef parent = accParent(current);
    if (!parent) break;
    held.push_back(std::move(parent));
    // The first child id means nothing to a parent. Overwriting it frees nothing, as this is only
    // a shallow copy.
    child = variant::ofInt(kChildSelf);
  }
  return raws;  // held releases every object
}

zum::Result<std::vector<Raw>> elementFromPointMSAA(int x, int y) {
  // Declared first so that it is destroyed last, after the accessible object has been released.
  auto com = comInit();
  if (!com) return std::unexpected(com.error());
  auto at = accessibleFromPoint(x, y);
  if (!at) return std::unexpected(at.error());
  // One top-level window, found from the point, is given to the whole chain.
  const uintptr_t top = RootWindow(WindowFromPoint(x, y));
  auto raws = msaaChain(std::move(at->acc), at->child, top, kMaxChain);
  // The chain only reads the child id, so it is cleared here, once the walk no longer needs it.
  at->child.clear();
  if (raws.empty()) return zum::Fail(fmt::format(fmt::runtime(texts::kMSAANothingUsable), x, y));
  return raws;
}

}  // namespace shotwinuia
