/*
 * Keeps, when the check is switched on, one locked set of the handle values now held, which Own
 * fills and Close empties; with it off, both pass straight through.
 */
#include "pkg/sys/win32/handle.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace sys::win32 {

namespace {

struct Held {
  bool check = false;
  std::mutex mu;
  std::unordered_set<HANDLE> handles;
};

Held& held() {
  static Held* h = [] {
    auto* x = new Held;  // never freed: handles close during exit as well
    char v[8];
    DWORD n = GetEnvironmentVariableA("ZUM_CHECK_HANDLES", v, sizeof v);
    // n leaves out the terminator, so only the exact value 1 turns the check on.
    x->check = n == 1 && v[0] == '1';
    return x;
  }();
  return *h;
}

[[noreturn]] void stop(const char* what, HANDLE h) {
  std::fprintf(stderr, "handle check: %s %p\n", what, h);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

HANDLE Own(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return h;
  Held& x = held();
  if (!x.check) return h;
  std::lock_guard lk(x.mu);
  if (!x.handles.insert(h).second) stop("given a handle that we still hold (someone closed ours):", h);
  return h;
}

BOOL Close(HANDLE h) {
  Held& x = held();
  if (x.check && h && h != INVALID_HANDLE_VALUE) {
    std::lock_guard lk(x.mu);
    // Erased before CloseHandle: once closed, the system may give the same value to another
    // thread, whose Own would then stop the program.
    if (x.handles.erase(h) == 0) stop("closing a handle that is not ours or already closed:", h);
  }
  return CloseHandle(h);
}

}  // namespace sys::win32
