/*
 * Appends bytes to a file, creating it if absent, through a handle opened for this one call; the
 * third parameter is ignored here.
 */
#include <windows.h>

#include <string>

#include "pkg/sys/appendfile.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

zum::Status AppendFile(std::string_view path, std::string_view data, uint32_t) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system place each write at the file's
  // current end.
  HANDLE h = win32::Own(CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h == INVALID_HANDLE_VALUE) return zum::Fail("open " + std::string(path) + ": " + win32::ErrorText(GetLastError()));
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0) {
      // The error text is taken before Close, which could overwrite the thread's last error.
      std::string err = win32::ErrorText(GetLastError());
      win32::Close(h);
      return zum::Fail("write " + std::string(path) + ": " + err);
    }
    data.remove_prefix(n);
  }
  win32::Close(h);
  return zum::Ok();
}

}  // namespace sys
