#pragma once
// Whether a process of ours still runs, by its id (tests only).
#include <cstdint>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

inline bool ProcessRunning(int64_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
#else
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}
