/*
 * Wraps CreateProcessW. StartSuspended passes the new handles to the caller as owners;
 * StartAndLeave builds on it, resumes the thread and drops both handles on return, while the
 * program runs on.
 */
#include "pkg/sys/win32/start.h"

namespace sys::win32 {

namespace {
constexpr int kStartAttempts = 3;
}  // namespace

std::expected<Started, DWORD> StartSuspended(const wchar_t* prog, wchar_t* line, bool inherit, DWORD flags, void* env,
                                             const wchar_t* cwd, STARTUPINFOW* si) {
  PROCESS_INFORMATION pi{};
  for (int attempt = 1;; ++attempt) {
    if (CreateProcessW(prog, line, nullptr, nullptr, inherit, flags | CREATE_SUSPENDED, env, cwd, si, &pi)) break;
    DWORD e = GetLastError();
    if (e == ERROR_INTERNAL_ERROR && attempt < kStartAttempts) continue;
    return std::unexpected(e);
  }
  Started s;
  s.pid = pi.dwProcessId;
  if (pi.hProcess) {
    s.process = Handle(pi.hProcess);
    s.thread = Handle(pi.hThread);
  }
  return s;
}

std::expected<void, DWORD> StartAndLeave(const wchar_t* prog, wchar_t* line, DWORD flags, const wchar_t* cwd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  auto s = StartSuspended(prog, line, false, flags, nullptr, cwd, &si);
  if (!s) return std::unexpected(s.error());
  if (s->thread && ResumeThread(s->thread.h) == static_cast<DWORD>(-1)) {
    // Read before TerminateProcess, which may overwrite the last error.
    DWORD e = GetLastError();
    // A program that could not be resumed would otherwise stay suspended with nobody holding a
    // handle to it.
    TerminateProcess(s->process.h, 1);
    return std::unexpected(e);
  }
  return {};
}

}  // namespace sys::win32
