// Shrinking a screenshot in place: decode, a cubic resampler, encode. The resize works here
// rather than through PowerShell, whose stand-in under Wine does nothing.
#include <cstdlib>
#include <new>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBIR_MALLOC(size, context) ((void)(context), std::malloc(size))
#define STBIR_FREE(ptr, context) ((void)(context), std::free(ptr))
#include <stb/stb_image_resize.h>

#include <fmt/format.h>

#include "pkg/relay/shot.h"
#include "pkg/relay/texts.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/png.h"

namespace relay {

namespace {

// Four bytes a pixel; above this the frame is refused rather than allocated.
constexpr uint64_t kMostPixels = uint64_t{1} << 30;

zum::Result<sys::RGBAImage> decodeLimited(std::string_view png) {
  sys::RGBAImage img;
  auto st = sys::DecodePNGInto(png, 1 << 30, sys::ChannelOrder::RGBA, [&](int w, int h) -> zum::Result<sys::RowLayout> {
    if (uint64_t(w) * uint64_t(h) > kMostPixels) return std::unexpected(sys::kErrImageTooLarge);
    try {
      img.pix.resize(size_t(w) * size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      return zum::Fail("png: out of memory");
    }
    img.width = w, img.height = h;
    return sys::RowLayout{img.pix.data(), ptrdiff_t(w) * 4};
  });
  if (!st) return std::unexpected(st.error());
  return img;
}

zum::Result<std::string> shrink(std::string_view png, int64_t maxEdge) {
  auto img = decodeLimited(png);
  if (!img) return std::unexpected(img.error());
  auto [w, h] = resizedSize(img->width, img->height, maxEdge);
  std::vector<uint8_t> out;
  try {
    out.resize(size_t(w) * size_t(h) * 4);
  } catch (const std::bad_alloc&) {
    return zum::Fail("resize: out of memory");
  }
  // Alpha weights the colours (stb premultiplies internally unless told the input already is).
  if (!stbir_resize_uint8_generic(img->pix.data(), img->width, img->height, img->width * 4, out.data(), int(w), int(h),
                                  int(w) * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_LINEAR, nullptr))
    return zum::Fail("resize: out of memory");
  bool opaque = true;
  for (size_t i = 3; i < out.size() && opaque; i += 4) opaque = out[i] == 255;
  if (!opaque) return sys::EncodePNG(out.data(), int(w), int(h), 4, -1);
  // An opaque image stays RGB, as the screen capture wrote it.
  for (size_t i = 0, j = 0; i < out.size(); i += 4, j += 3) {
    out[j] = out[i], out[j + 1] = out[i + 1], out[j + 2] = out[i + 2];
  }
  return sys::EncodePNG(out.data(), int(w), int(h), 3, -1);
}

}  // namespace

zum::Status resizePNG(const std::string& path, int64_t maxEdge) {
  auto fail = [](const zum::Error& e) { return zum::Fail(fmt::format(texts::kResizeFailed, firstLine(e.message))); };
  auto data = sys::ReadFile(path);
  if (!data) return fail(data.error());
  auto png = shrink(*data, maxEdge);
  data = {};
  if (!png) return fail(png.error());
  const std::string tmp = path + ".resized.png";
  if (auto st = sys::WriteFileAtomic(tmp, *png, 0600); !st) return fail(st.error());
  if (auto st = sys::Rename(tmp, path, true); !st) {
    (void)sys::Remove(tmp);
    return fail(st.error());
  }
  return zum::Ok();
}

}  // namespace relay
