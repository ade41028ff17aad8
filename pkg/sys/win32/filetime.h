#pragma once
// FILETIME (100 ns steps since 1601) as nanoseconds since 1970-01-01 UTC.
#include <windows.h>

#include <cstdint>

namespace sys::win32 {

inline int64_t FileTimeToUnixNs(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;
}

}  // namespace sys::win32
