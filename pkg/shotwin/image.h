#pragma once
// Pixel memory and images shared between the session and its host.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace shotwin {

namespace detail {
class Recycler;
}

// Heap bytes from malloc, so that a failed allocation is an answer rather than an abort
// (also under sanitizers). Move-only.
class Bytes {
 public:
  Bytes() = default;
  // n zeroed bytes, or nothing when the memory is not there.
  static std::optional<Bytes> Alloc(size_t n);

  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  size_t size() const { return n_; }
  uint8_t& operator[](size_t i) { return p_.get()[i]; }
  uint8_t operator[](size_t i) const { return p_.get()[i]; }

 private:
  struct Free {
    std::shared_ptr<detail::Recycler> home;  // takes the block back; null: it goes to free
    size_t n;  // no initialiser: Bytes needs Free default-constructible while Bytes is incomplete
    void operator()(uint8_t* p) const;
  };
  friend Bytes allocBytes(size_t n, bool zero, bool& ok);
  friend class detail::Recycler;
  std::unique_ptr<uint8_t, Free> p_;
  size_t n_ = 0;
};

// Pixel layouts of an image: RGBA holds premultiplied 8-bit R, G, B, A (the layout of a finished
// image); NRGBA holds straight-alpha 8-bit R, G, B, A (as a PNG decoder gives it).
enum class PixelFormat { RGBA, NRGBA };

struct RGBA16 {
  uint32_t R, G, B, A;  // premultiplied, 0..0xffff
};

struct Image {
  PixelFormat Format = PixelFormat::RGBA;
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;  // bounds: [Min, Max)
  int Stride = 0;                              // bytes per row
  Bytes Pix;

  // A w × h image at (0, 0), every byte 0, or nothing when w or h is not positive or memory fails.
  static std::optional<Image> New(PixelFormat f, int w, int h);

  int Width() const { return MaxX - MinX; }
  int Height() const { return MaxY - MinY; }
  bool EmptyBounds() const { return MinX >= MaxX || MinY >= MaxY; }
  size_t Offset(int x, int y) const {
    return size_t(y - MinY) * size_t(Stride) + size_t(x - MinX) * 4;
  }
  // The colour at (x, y) as premultiplied 16-bit values; transparent outside the bounds.
  RGBA16 At(int x, int y) const;
};

using ImagePtr = std::shared_ptr<const Image>;

namespace detail {
// Every pixel allocation of the module goes through here; failure throws std::bad_alloc,
// which the session's entry points turn into its error result.
Bytes MustAlloc(size_t n, bool zero);
Image MustImage(PixelFormat f, int w, int h);
// Tests make allocations above this many bytes fail (0 = no limit).
void SetAllocLimit(size_t bytes);

// Keeps a few freed blocks for the next allocation of the same size: a frame's memory is
// then already mapped in and costs no page faults. Blocks it hands out come back to it when
// their Bytes go, even after the owner of the recycler has gone.
class Recycler : public std::enable_shared_from_this<Recycler> {
 public:
  explicit Recycler(size_t keep) : keep_(keep) {}
  ~Recycler();
  Recycler(const Recycler&) = delete;
  Recycler& operator=(const Recycler&) = delete;
  // Like MustAlloc; a reused block is zeroed only when zero is asked for.
  Bytes Alloc(size_t n, bool zero);

 private:
  friend class shotwin::Bytes;
  void give(uint8_t* p, size_t n);
  std::mutex mu_;
  size_t keep_;
  std::vector<std::pair<uint8_t*, size_t>> free_;  // oldest first
};
}  // namespace detail

}  // namespace shotwin
