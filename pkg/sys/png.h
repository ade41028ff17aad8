#pragma once
// PNG decoding (libpng on Linux, WIC on Windows) and our own encoder over zlib on both, since
// WIC offers no compression level.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace sys {

inline const zum::Error kErrImageTooLarge{"png: image larger than allowed", "sys.image-too-large"};

// Pixels come as four straight-alpha 8-bit channels in this order; 16-bit samples keep their
// high byte.
enum class ChannelOrder { RGBA, BGRA };

// Where decoded rows go: row y's 4 × width bytes start at first + y × stride (a negative
// stride lays the rows bottom-up).
struct RowLayout {
  uint8_t* first = nullptr;
  ptrdiff_t stride = 0;
};

// Decodes a PNG of at most max_side pixels each way (kErrImageTooLarge beyond, checked before
// any pixel is read) into memory that place lays out once the size is known; place's error
// ends the decoding.
zum::Status DecodePNGInto(std::string_view png, int max_side, ChannelOrder order,
                          const std::function<zum::Result<RowLayout>(int width, int height)>& place);

// The same into an image of its own: RGBA rows top-down without padding.
struct RGBAImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
};
zum::Result<RGBAImage> DecodePNG(std::string_view png, int max_side);

// Encodes 8-bit rows top-down without padding: channels 3 is RGB (colour type 2), 4 is RGBA
// (colour type 6). Each row takes the filter whose bytes sum smallest as signed values (levels
// 1 to 3 judge that on a sample of the row); level 0 stores rows unfiltered and uncompressed,
// 1 is zlib's fastest, 9 its best, -1 its default.
zum::Result<std::string> EncodePNG(const uint8_t* pix, int width, int height, int channels, int level);

}  // namespace sys
