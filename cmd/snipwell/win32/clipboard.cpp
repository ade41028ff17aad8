/*
 * Places an image on the clipboard as CF_DIB and adds the PNG bytes as a second format when there
 * are any. The image is checked before the clipboard is opened, so an empty one leaves the present
 * contents alone; after EmptyClipboard they are gone even if a later step fails. Each memory block
 * belongs to this code until SetClipboardData succeeds, and to the system from then on.
 */
#include "cmd/snipwell/win32/clipboard.h"

#include <fmt/format.h>

#include <cstring>

#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/texts.h"

namespace snipwell {

namespace {

// Closes only what it managed to open. Copying is deleted because a copy would close the clipboard
// a second time.
struct openClipboard {
  bool open;
  explicit openClipboard(HWND owner) : open(OpenClipboard(owner)) {}
  ~openClipboard() {
    if (open) CloseClipboard();
  }
  openClipboard(const openClipboard&) = delete;
  openClipboard& operator=(const openClipboard&) = delete;
};

// The "PNG" form: best effort, the bitmap is already there.
void setPNG(std::string_view png) {
  if (png.empty()) return;
  const UINT format = RegisterClipboardFormatW(L"PNG");
  if (!format) return;
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, png.size());
  if (!mem) return;
  void* dst = GlobalLock(mem);
  if (!dst) {
    GlobalFree(mem);
    return;
  }
  std::memcpy(dst, png.data(), png.size());
  GlobalUnlock(mem);
  if (!SetClipboardData(format, mem)) GlobalFree(mem);
}

}  // namespace

zum::Status copyImageToClipboard(HWND owner, const shotwin::Image* img, std::string_view png) {
  if (!img) return zum::Fail(texts::kNoImageToCopy);
  const int w = img->Width(), h = img->Height();
  if (w <= 0 || h <= 0) return zum::Fail(fmt::format(texts::kEmptyImageToCopy, w, h));
  openClipboard clip(owner);
  if (!clip.open) return zum::Fail(texts::kOpenClipboardFailed);
  EmptyClipboard();

  // A size that cannot be given is reported like a failed allocation.
  const auto size = dibBlockSize(w, h);
  HGLOBAL mem = size ? GlobalAlloc(GMEM_MOVEABLE, SIZE_T(*size)) : nullptr;
  if (!mem) return zum::Fail(texts::kClipboardAllocFailed);
  auto* block = static_cast<uint8_t*>(GlobalLock(mem));
  if (!block) {
    GlobalFree(mem);
    return zum::Fail(texts::kClipboardLockFailed);
  }
  writeDIBBlock(*img, block);
  GlobalUnlock(mem);
  if (!SetClipboardData(CF_DIB, mem)) {
    GlobalFree(mem);
    return zum::Fail(texts::kSetDIBFailed);
  }
  setPNG(png);
  return zum::Ok();
}

}  // namespace snipwell
