#pragma once
// The path of an open handle with every link and junction resolved.
#include <windows.h>
#include <winternl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/proc.h"
#include "pkg/sys/win32/wide.h"

namespace sys::win32 {

// The handle's object name when it has the drive letter form "\??\C:\..." (or "\??\UNC\..."),
// as a path. Wine's GetFinalPathNameByHandleW gives up past MAX_PATH ("more data"), while the
// object name it is made from has no such limit and comes in that form under Wine.
inline std::optional<std::string> ObjectDosName(HANDLE h) {
  using QueryObject = LONG(NTAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
  static const auto query = Proc<QueryObject>(L"ntdll.dll", "NtQueryObject");
  if (!query) return std::nullopt;
  constexpr int kObjectNameInformation = 1;
  std::vector<unsigned char> buf(sizeof(UNICODE_STRING) + 65536);
  ULONG got = 0;
  if (query(h, kObjectNameInformation, buf.data(), static_cast<ULONG>(buf.size()), &got) != 0) return std::nullopt;
  const auto* name = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  std::wstring_view w(name->Buffer, name->Length / sizeof(wchar_t));
  if (!w.starts_with(L"\\??\\")) return std::nullopt;
  return StripExtendedPrefix("\\\\?\\" + Narrow(w.substr(4)));
}

// GetFinalPathNameByHandleW with the drive letter form, without its "\\?\" prefix; shown names
// the handle in an error.
inline zum::Result<std::string> FinalPathOf(HANDLE h, std::string_view shown) {
  std::vector<wchar_t> buf(MAX_PATH + 1);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      DWORD err = GetLastError();
      if (err == ERROR_MORE_DATA) {
        if (auto name = ObjectDosName(h)) return *name;
      }
      return std::unexpected(PathError("realpath", shown, err));
    }
    if (n < buf.size()) return StripExtendedPrefix(Narrow(std::wstring_view(buf.data(), n)));
    buf.resize(n + 1);
  }
}

}  // namespace sys::win32
