#include "cmd/snipwell/win32/clipboard.h"

#include <fmt/format.h>

#include <cstring>

#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/procs.h"

namespace snipwell {

namespace {

struct openClipboard {
  bool open;
  explicit openClipboard(HWND owner) : open(procs().OpenClipboard && procs().OpenClipboard(owner)) {}
  ~openClipboard() {
    if (open) procs().CloseClipboard();
  }
  openClipboard(const openClipboard&) = delete;
  openClipboard& operator=(const openClipboard&) = delete;
};

// The "PNG" form: best effort, the bitmap is already there.
void setPNG(std::string_view png) {
  const auto& p = procs();
  if (png.empty() || !p.RegisterClipboardFormatW) return;
  const UINT format = p.RegisterClipboardFormatW(L"PNG");
  if (!format) return;
  HGLOBAL mem = p.GlobalAlloc(GMEM_MOVEABLE, png.size());
  if (!mem) return;
  void* dst = p.GlobalLock(mem);
  if (!dst) {
    p.GlobalFree(mem);
    return;
  }
  std::memcpy(dst, png.data(), png.size());
  p.GlobalUnlock(mem);
  if (!p.SetClipboardData(format, mem)) p.GlobalFree(mem);
}

}  // namespace

zum::Status copyImageToClipboard(HWND owner, const shotwin::Image* img, std::string_view png) {
  if (!img) return zum::Fail(texts::kNoImageToCopy);
  const int w = img->Width(), h = img->Height();
  if (w <= 0 || h <= 0) return zum::Fail(fmt::format(texts::kEmptyImageToCopy, w, h));
  const auto& p = procs();
  if (!p.EmptyClipboard || !p.SetClipboardData || !p.GlobalAlloc || !p.GlobalLock || !p.GlobalUnlock ||
      !p.GlobalFree)
    return zum::Fail(texts::kOpenClipboardFailed);
  openClipboard clip(owner);
  if (!clip.open) return zum::Fail(texts::kOpenClipboardFailed);
  p.EmptyClipboard();

  const auto size = dibBlockSize(w, h);
  HGLOBAL mem = size ? p.GlobalAlloc(GMEM_MOVEABLE, SIZE_T(*size)) : nullptr;
  if (!mem) return zum::Fail(texts::kClipboardAllocFailed);
  auto* block = static_cast<uint8_t*>(p.GlobalLock(mem));
  if (!block) {
    p.GlobalFree(mem);
    return zum::Fail(texts::kClipboardLockFailed);
  }
  writeDIBBlock(*img, block);
  p.GlobalUnlock(mem);
  if (!p.SetClipboardData(CF_DIB, mem)) {
    p.GlobalFree(mem);
    return zum::Fail(texts::kSetDIBFailed);
  }
  setPNG(png);
  return zum::Ok();
}

}  // namespace snipwell
