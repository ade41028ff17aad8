#include "cmd/snipwell/win32/clipboard.h"

#include <fmt/format.h>

#include <cstring>

#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/procs.h"

namespace snipwell {

namespace {

struct Procs {
  decltype(&::OpenClipboard) openClipboard = proc<decltype(&::OpenClipboard)>(L"user32.dll", "OpenClipboard");
  decltype(&::CloseClipboard) closeClipboard = proc<decltype(&::CloseClipboard)>(L"user32.dll", "CloseClipboard");
  decltype(&::EmptyClipboard) emptyClipboard = proc<decltype(&::EmptyClipboard)>(L"user32.dll", "EmptyClipboard");
  decltype(&::SetClipboardData) setClipboardData =
      proc<decltype(&::SetClipboardData)>(L"user32.dll", "SetClipboardData");
  decltype(&::RegisterClipboardFormatW) registerClipboardFormatW =
      proc<decltype(&::RegisterClipboardFormatW)>(L"user32.dll", "RegisterClipboardFormatW");
  decltype(&::GlobalAlloc) globalAlloc = proc<decltype(&::GlobalAlloc)>(L"kernel32.dll", "GlobalAlloc");
  decltype(&::GlobalLock) globalLock = proc<decltype(&::GlobalLock)>(L"kernel32.dll", "GlobalLock");
  decltype(&::GlobalUnlock) globalUnlock = proc<decltype(&::GlobalUnlock)>(L"kernel32.dll", "GlobalUnlock");
  decltype(&::GlobalFree) globalFree = proc<decltype(&::GlobalFree)>(L"kernel32.dll", "GlobalFree");
};

const Procs& procs() {
  static const Procs p;
  return p;
}

struct openClipboard {
  bool open;
  explicit openClipboard(HWND owner) : open(procs().openClipboard && procs().openClipboard(owner)) {}
  ~openClipboard() {
    if (open) procs().closeClipboard();
  }
  openClipboard(const openClipboard&) = delete;
  openClipboard& operator=(const openClipboard&) = delete;
};

// The "PNG" form: best effort, the bitmap is already there.
void setPNG(std::string_view png) {
  const auto& p = procs();
  if (png.empty() || !p.registerClipboardFormatW) return;
  const UINT format = p.registerClipboardFormatW(L"PNG");
  if (!format) return;
  HGLOBAL mem = p.globalAlloc(GMEM_MOVEABLE, png.size());
  if (!mem) return;
  void* dst = p.globalLock(mem);
  if (!dst) {
    p.globalFree(mem);
    return;
  }
  std::memcpy(dst, png.data(), png.size());
  p.globalUnlock(mem);
  if (!p.setClipboardData(format, mem)) p.globalFree(mem);
}

}  // namespace

zum::Status copyImageToClipboard(HWND owner, const shotwin::Image* img, std::string_view png) {
  if (!img) return zum::Fail(texts::kNoImageToCopy);
  const int w = img->Width(), h = img->Height();
  if (w <= 0 || h <= 0) return zum::Fail(fmt::format(texts::kEmptyImageToCopy, w, h));
  const auto& p = procs();
  if (!p.emptyClipboard || !p.setClipboardData || !p.globalAlloc || !p.globalLock || !p.globalUnlock ||
      !p.globalFree)
    return zum::Fail(texts::kOpenClipboardFailed);
  openClipboard clip(owner);
  if (!clip.open) return zum::Fail(texts::kOpenClipboardFailed);
  p.emptyClipboard();

  const auto size = dibBlockSize(w, h);
  HGLOBAL mem = size ? p.globalAlloc(GMEM_MOVEABLE, SIZE_T(*size)) : nullptr;
  if (!mem) return zum::Fail(texts::kClipboardAllocFailed);
  auto* block = static_cast<uint8_t*>(p.globalLock(mem));
  if (!block) {
    p.globalFree(mem);
    return zum::Fail(texts::kClipboardLockFailed);
  }
  writeDIBBlock(*img, block);
  p.globalUnlock(mem);
  if (!p.setClipboardData(CF_DIB, mem)) {
    p.globalFree(mem);
    return zum::Fail(texts::kSetDIBFailed);
  }
  setPNG(png);
  return zum::Ok();
}

}  // namespace snipwell
