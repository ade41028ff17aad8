#pragma once
// Physical pixels for the calling thread: per-monitor DPI awareness v2, so that window
// rectangles, screen metrics and block transfers all speak the pixels of the screen.
#include <windows.h>

#include "pkg/sys/win32/proc.h"

namespace sys::win32 {

namespace internal {

using SetThreadDpiContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

// SetThreadDpiAwarenessContext, null before Windows 10 1607.
inline SetThreadDpiContext ThreadDpiSetter() {
  static const auto set = Proc<SetThreadDpiContext>(L"user32.dll", "SetThreadDpiAwarenessContext");
  return set;
}

}  // namespace internal

// Makes the calling thread per-monitor aware (v2) and answers its previous context; null when
// nothing changed (the system lacks the call, or Wine answers 0).
inline DPI_AWARENESS_CONTEXT UsePhysicalPixels() {
  const auto set = internal::ThreadDpiSetter();
  return set ? set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) : nullptr;
}

// UsePhysicalPixels for a scope run on one thread: the previous context is put back on every
// way out.
class PhysicalPixels {
 public:
  PhysicalPixels() : previous_(UsePhysicalPixels()) {}
  ~PhysicalPixels() {
    if (previous_) internal::ThreadDpiSetter()(previous_);
  }
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  DPI_AWARENESS_CONTEXT previous_;
};

}  // namespace sys::win32
