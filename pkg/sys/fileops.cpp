/*
 * Passes each call straight to its counterpart in fs.h, so results and errors come back just as
 * those functions report them.
 */
#include "pkg/sys/fileops.h"

#include "pkg/sys/fs.h"

namespace sys {

zum::Status RemoveEntry(std::string_view path) { return Remove(path); }
zum::Status MakeDirTree(std::string_view path, uint32_t mode) { return MakeDirs(path, mode); }
zum::Result<std::string> RealPathOf(std::string_view path) { return RealPath(path); }
bool IsPermissionError(const zum::Error& e) { return IsPermission(e); }

}  // namespace sys
