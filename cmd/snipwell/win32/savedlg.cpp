/*
 * Asks for a file name through the common save dialog and returns it as narrow text. The default
 * path is widened into a fixed buffer, which the dialog then overwrites with the choice. A cancel,
 * a dialog error and a failed allocation all come back as nothing.
 */
#include "cmd/snipwell/win32/savedlg.h"

#include <commdlg.h>

#include <algorithm>
#include <new>
#include <vector>

#include "cmd/snipwell/texts.h"
#include "pkg/sys/win32/wide.h"

namespace snipwell {

std::optional<std::string> savePNGDialog(HWND owner, std::string_view defaultPath) {
  constexpr size_t kUnits = 1024;
  try {
    std::vector<wchar_t> file(kUnits, L'\0');
    const std::wstring def = sys::win32::Widen(defaultPath);
    // Cut to the buffer, leaving room for the NUL; a path holding a NUL ends there.
    std::copy_n(def.begin(), std::min(def.size(), kUnits - 1), file.begin());

    OPENFILENAMEW ofn{};
    // 152 bytes is the 64-bit layout; a build with another layout stops here.
    static_assert(sizeof(OPENFILENAMEW) == 152);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = texts::kSaveFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = DWORD(kUnits);
    ofn.lpstrDefExt = L"png";
    ofn.lpstrTitle = texts::kSaveTitle;
    ofn.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_EXPLORER;
    if (!GetSaveFileNameW(&ofn)) return std::nullopt;
    // The view below finds its end by searching for a NUL, so one must lie inside the buffer.
    file.back() = L'\0';
    return sys::win32::Narrow(std::wstring_view(file.data()));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace snipwell
