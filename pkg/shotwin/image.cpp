/*
 * Provides pixel memory whose allocation can fail without ending the program, and the images built
 * on it. Blocks come from malloc or calloc through allocBytes; a Recycler puts a list of returned
 * blocks in front of that. The deleter inside each Bytes decides where the block goes when
 * dropped: back to its Recycler, or to free.
 */
#include "pkg/shotwin/image.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace shotwin {

namespace {
std::atomic<size_t> allocLimit{0};
}  // namespace

Bytes allocBytes(size_t n, bool zero, bool& ok) {
  Bytes b;
  ok = false;
  size_t lim = allocLimit.load(std::memory_order_relaxed);
  if (lim != 0 && n > lim) return b;
  // Zero bytes still ask for one, so that a null pointer means failure alone.
  void* p = zero ? std::calloc(n == 0 ? 1 : n, 1) : std::malloc(n == 0 ? 1 : n);
  if (!p) return b;
  b.p_.reset(static_cast<uint8_t*>(p));
  b.p_.get_deleter().n = n;
  b.n_ = n;
  ok = true;
  return b;
}

void Bytes::Free::operator()(uint8_t* p) const {
  if (home)
    home->give(p, n);
  else
    std::free(p);
}

std::optional<Bytes> Bytes::Alloc(size_t n) {
  bool ok;
  Bytes b = allocBytes(n, true, ok);
  if (!ok) return std::nullopt;
  return b;
}

RGBA16 Image::At(int x, int y) const {
  if (x < MinX || x >= MaxX || y < MinY || y >= MaxY) return {0, 0, 0, 0};
  const uint8_t* p = Pix.data() + Offset(x, y);
  // Times 0x101 widens 0..255 to 0..0xffff exactly; the product of two such values below still
  // fits 32 bits.
  uint32_t r = p[0] * 0x101u, g = p[1] * 0x101u, b = p[2] * 0x101u, a = p[3] * 0x101u;
  if (Format == PixelFormat::NRGBA) {
    r = r * a / 0xffff;
    g = g * a / 0xffff;
    b = b * a / 0xffff;
  }
  return {r, g, b, a};
}

std::optional<Image> Image::New(PixelFormat f, int w, int h) {
  if (w <= 0 || h <= 0) return std::nullopt;
  try {
    return detail::MustImage(f, w, h);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

namespace detail {

void SetAllocLimit(size_t bytes) { allocLimit.store(bytes, std::memory_order_relaxed); }

Bytes MustAlloc(size_t n, bool zero) {
  bool ok;
  Bytes b = allocBytes(n, zero, ok);
  if (!ok) throw std::bad_alloc();
  return b;
}

Image MustImage(PixelFormat f, int w, int h) {
  Image img;
  img.Format = f;
  img.MaxX = w;
  img.MaxY = h;
  img.Stride = w * 4;
  img.Pix = MustAlloc(size_t(w) * size_t(h) * 4, true);
  return img;
}

Recycler::~Recycler() {
  for (auto& [p, n] : free_) std::free(p);
}

Bytes Recycler::Alloc(size_t n, bool zero) {
  // Checked before the list, so that a limit set by a test also fails sizes that a kept block
  // could serve.
  size_t lim = allocLimit.load(std::memory_order_relaxed);
  if (lim != 0 && n > lim) throw std::bad_alloc();
  uint8_t* got = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = free_.size(); i-- > 0;) {
      if (free_[i].second == n) {
        got = free_[i].first;
        free_.erase(free_.begin() + std::ptrdiff_t(i));
        break;
      }
    }
  }
  Bytes b;
  if (got) {
    if (zero) std::memset(got, 0, n);
    b.p_.reset(got);
    b.n_ = n;
  } else {
    b = MustAlloc(n, zero);
  }
  // Set for fresh blocks too, so that they come home later. shared_from_this needs the recycler to
  // be owned by a shared_ptr.
  b.p_.get_deleter() = Bytes::Free{shared_from_this(), n};
  return b;
}

void Recycler::give(uint8_t* p, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  free_.emplace_back(p, n);
  if (free_.size() <= keep_) return;
  uint8_t* oldest = free_.front().first;
  free_.erase(free_.begin());
  // The block is out of the list by now, so free needn't hold up other threads.
  lock.unlock();
  std::free(oldest);
}

}  // namespace detail
}  // namespace shotwin
