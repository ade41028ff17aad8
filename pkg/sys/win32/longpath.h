#pragma once
// Wide path for the Win32 file calls. Absolute paths past the classic MAX_PATH limit get
// the "\\?\" form, which also turns off the system's own parsing, so they are cleaned first.
#include <string>
#include <string_view>

#include "pkg/sys/path.h"
#include "pkg/sys/win32/wide.h"

namespace sys::win32 {

inline std::wstring WidePath(std::string_view p) {
  if (p.size() < 248 || !path::IsAbs(p, path::Flavor::Windows) || p.starts_with("\\\\?\\") ||
      p.starts_with("\\\\.\\")) {
    return Widen(p);
  }
  std::string clean = path::Clean(p, path::Flavor::Windows);
  if (clean.starts_with("\\\\")) return Widen("\\\\?\\UNC\\" + clean.substr(2));
  return Widen("\\\\?\\" + clean);
}

// The path that GetFinalPathNameByHandleW reports, without its "\\?\" prefix.
inline std::string StripExtendedPrefix(std::string p) {
  if (p.starts_with("\\\\?\\UNC\\")) return "\\\\" + p.substr(8);
  if (p.starts_with("\\\\?\\")) return p.substr(4);
  return p;
}

}  // namespace sys::win32
