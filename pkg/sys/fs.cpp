#include "pkg/sys/fs.h"

namespace sys {

bool IsNotExist(const zum::Error& e) { return zum::Is(e, kErrNotExist); }
bool IsExist(const zum::Error& e) { return zum::Is(e, kErrExist); }
bool IsPermission(const zum::Error& e) { return zum::Is(e, kErrPermission); }

}  // namespace sys
