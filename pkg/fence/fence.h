#pragma once
// Confines a path to a shared folder.
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/sys/path.h"

namespace fence {

// The path (joined to root when relative) with its existing part resolved through links and
// junctions and its missing trailing names kept, so that things about to be made resolve too.
// Fails with "路径越界：<path> 不在共享目录 <root> 内" when the result is not root or below it,
// and with "无法解析路径: <path>" when nothing of it resolves or it ends in a dangling link.
// A path that is not under root (or where root's links lead) by its text is refused untouched.
zum::Result<std::string> ResolvePathLoose(std::string_view root, std::string_view path);

// Lexically: p is root or inside it. Whole elements are compared; letter case is ignored for
// the Windows flavour only. Both should be clean and absolute.
bool Within(std::string_view root, std::string_view p, sys::path::Flavor f = sys::path::kNative);

}  // namespace fence
