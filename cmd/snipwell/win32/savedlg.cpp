#include "cmd/snipwell/win32/savedlg.h"

namespace snipwell {

std::optional<std::string> savePNGDialog(HWND, std::string_view) { return std::nullopt; }

}  // namespace snipwell
