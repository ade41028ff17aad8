#pragma once
// Errors of Win32 calls as values: "<op> <path>: <system text>", with the identity of the
// common cases (does not exist, exists, permission) kept for IsNotExist and friends.
#include <windows.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/win32/wide.h"

namespace sys::win32 {

inline std::string ErrorKind(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: return kErrNotExist.kind;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY: return kErrExist.kind;
    case ERROR_ACCESS_DENIED: return kErrPermission.kind;
    default: return {};
  }
}

inline zum::Error PathError(std::string_view op, std::string_view path, DWORD code) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrorText(code));
  return zum::Error{std::move(msg), ErrorKind(code)};
}

}  // namespace sys::win32
