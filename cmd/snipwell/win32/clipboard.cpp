#include "cmd/snipwell/win32/clipboard.h"

#include "cmd/snipwell/texts.h"

namespace snipwell {

zum::Status copyImageToClipboard(HWND, const shotwin::Image*, std::string_view) {
  return zum::Fail(texts::kOpenClipboardFailed);
}

}  // namespace snipwell
