#pragma once
// Handles of ours. Every handle this module takes goes through Own and leaves through Close.
// With ZUM_CHECK_HANDLES=1 in the environment (the Windows tests set it) both are checked: a
// close of a handle we do not hold, or a handle we are given while we still hold its value
// (someone closed ours), stops the program with both named. Such a close shuts a live handle
// of somebody else, a process start under way among them.
#include <windows.h>

namespace sys::win32 {

// Notes h as ours and returns it; null and INVALID_HANDLE_VALUE pass unnoted.
HANDLE Own(HANDLE h);

// Closes a handle that Own noted.
BOOL Close(HANDLE h);

// One handle of ours, closed with its owner.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : Own(x)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.h) { o.h = nullptr; }
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h = o.h;
      o.h = nullptr;
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h) Close(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace sys::win32
