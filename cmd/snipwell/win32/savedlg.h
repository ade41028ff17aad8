#pragma once
// The common save dialog for a PNG file.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace snipwell {

// owner: the window the dialog stays above (the overlay). The chosen path, or nothing when
// the user cancelled or the dialog failed.
std::optional<std::string> savePNGDialog(HWND owner, std::string_view defaultPath);

}  // namespace snipwell
