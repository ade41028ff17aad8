#pragma once
// The one way pkg/sys starts a Windows program.
#include <windows.h>

#include <expected>

#include "pkg/sys/win32/handle.h"

namespace sys::win32 {

struct Started {
  // Null when Wine started a Linux program: it gives no process handle then, and what it leaves
  // as the thread handle is stale (closing it would close some other handle of ours), so
  // thread is null too and the program already runs.
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

// CreateProcessW with CREATE_SUSPENDED added: the program runs nothing until ResumeThread. Wine
// fails a start with ERROR_INTERNAL_ERROR when the new process dies while it is set up ("failed
// to map the shared user data"), about one start in a few hundred on a busy machine; being
// suspended, none of it ran, so such a start is tried again, three times in all. On failure
// the Windows error code.
std::expected<Started, DWORD> StartSuspended(const wchar_t* prog, wchar_t* line, bool inherit, DWORD flags, void* env,
                                             const wchar_t* cwd, STARTUPINFOW* si);

// StartSuspended, then lets the program run and lets go of it.
std::expected<void, DWORD> StartAndLeave(const wchar_t* prog, wchar_t* line, DWORD flags, const wchar_t* cwd);

}  // namespace sys::win32
