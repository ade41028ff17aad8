/*
 * Turns a screen point into the list of elements under it. UI Automation is asked first, and MSAA
 * goes along as a callable, with the top-level window at the point, to pickRawFrom. The user32
 * functions are looked up by name at run time, so a missing one gives a fallback value here.
 */
#include <new>

#include "pkg/shotwinuia/texts.h"
#include "pkg/shotwinuia/win32/com.h"

namespace shotwinuia {

namespace {

using SetContextFn = BOOL(WINAPI*)(HANDLE);
using SetAwareFn = BOOL(WINAPI*)();
using WindowFromPointFn = HWND(WINAPI*)(uint64_t);
using GetAncestorFn = HWND(WINAPI*)(HWND, UINT);

constexpr const wchar_t* kUser32 = L"user32.dll";
const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(intptr_t(-4));
constexpr UINT kRoot = 2;  // GA_ROOT

template <class F>
F optionalBound(const wchar_t* dll, const char* name) {
  // Callers keep the result in a static local, so the lookup runs once and a null stays null for
  // the life of the process.
  auto f = bound<F>(dll, name);
  return f ? *f : nullptr;
}

zum::Result<std::vector<Raw>> pickRaw(int x, int y) {
  const uintptr_t top = RootWindow(WindowFromPoint(x, y));
  return pickRawFrom(elementFromPointUIA(x, y), [&] { return elementFromPointMSAA(x, y); }, top);
}

}  // namespace

DPIOutcome EnsureDPIAwareness() {
  static const auto setContext = optionalBound<SetContextFn>(kUser32, "SetProcessDpiAwarenessContext");
  static const auto setAware = optionalBound<SetAwareFn>(kUser32, "SetProcessDPIAware");
  DPISwitches s;
  // The lambdas need no capture because both function pointers are static locals.
  if (setContext) s.perMonitorV2 = [] { return int(setContext(kPerMonitorAwareV2)); };
  if (setAware) s.systemAware = [] { return int(setAware()); };
  return ensureDPIAwarenessWith(s);
}

uintptr_t WindowFromPoint(int x, int y) {
  static const auto fromPoint = optionalBound<WindowFromPointFn>(kUser32, "WindowFromPoint");
  return fromPoint ? reinterpret_cast<uintptr_t>(fromPoint(packPoint(x, y))) : 0;
}

uintptr_t RootWindow(uintptr_t hwnd) {
  static const auto ancestor = optionalBound<GetAncestorFn>(kUser32, "GetAncestor");
  if (hwnd == 0) return 0;
  const HWND root = ancestor ? ancestor(reinterpret_cast<HWND>(hwnd), kRoot) : nullptr;
  // Without GetAncestor, or when it finds no root, the window stands for itself.
  return root ? reinterpret_cast<uintptr_t>(root) : hwnd;
}

zum::Result<std::vector<Element>> ElementFromPoint(int x, int y) {
  try {
    return finishPick(pickRaw(x, y), x, y);
  } catch (const std::bad_alloc&) {
    return zum::Fail(texts::kOutOfMemory);
  }
}

}  // namespace shotwinuia
