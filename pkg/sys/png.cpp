/*
 * Decodes into a vector sized by the placement callback, reporting exhausted memory as an error.
 */
#include "pkg/sys/png.h"

namespace sys {

zum::Result<RGBAImage> DecodePNG(std::string_view png, int max_side) {
  RGBAImage img;
  auto st = DecodePNGInto(png, max_side, ChannelOrder::RGBA, [&](int w, int h) -> zum::Result<RowLayout> {
    try {
      img.pix.resize(size_t(w) * size_t(h) * 4);
    } catch (const std::bad_alloc&) {
      return zum::Fail("png: out of memory");
    }
    img.width = w, img.height = h;
    // The pointer is taken after the resize, which may move the pixels.
    return RowLayout{img.pix.data(), ptrdiff_t(w) * 4};
  });
  if (!st) return std::unexpected(st.error());
  return img;
}

}  // namespace sys
