/*
 * Maps a path to a key that ignores letter case by upper-casing its UTF-16 form, with one call to
 * measure and one to fill.
 */
#include "pkg/sys/casekey.h"

#include <windows.h>

#include "pkg/sys/win32/wide.h"

namespace sys {

std::string CaseKey(std::string_view path) {
  std::wstring w = win32::Widen(path);
  if (w.empty()) return std::string();
  // Ordinal upper-casing without linguistic rules, which is how NTFS compares names.
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  // If the mapping fails, the key keeps the path's own case, so differently cased spellings then
  // get different keys.
  if (n <= 0) return win32::Narrow(w);
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), out.data(), n,
                    nullptr, nullptr, 0);
  if (n <= 0) return win32::Narrow(w);
  out.resize(static_cast<size_t>(n));
  return win32::Narrow(out);
}

}  // namespace sys
