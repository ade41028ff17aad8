#pragma once
// The finished image onto the clipboard: CF_DIB always, the registered "PNG" form when PNG
// bytes are given.
#include <windows.h>

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"

namespace snipwell {

// owner: the window that opens the clipboard (the overlay); without one, setting data may fail.
// img may be null. The error's message follows "复制到剪贴板失败: ".
zum::Status copyImageToClipboard(HWND owner, const shotwin::Image* img, std::string_view png);

}  // namespace snipwell
