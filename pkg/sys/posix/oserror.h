#pragma once
// Errors of POSIX calls as values: "<op> <path>: <system text>", with the identity of the
// common cases (does not exist, exists, permission) kept for IsNotExist and friends.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sys/fs.h"

namespace sys::posix {

inline std::string ErrnoText(int err) { return std::strerror(err); }

inline std::string ErrnoKind(int err) {
  switch (err) {
    case ENOENT: return kErrNotExist.kind;
    case EEXIST:
    case ENOTEMPTY: return kErrExist.kind;
    case EACCES:
    case EPERM: return kErrPermission.kind;
    default: return {};
  }
}

inline zum::Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return zum::Error{std::move(msg), ErrnoKind(err)};
}

}  // namespace sys::posix
