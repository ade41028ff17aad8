#pragma once
// A finished image in the forms that leave the program: PNG bytes and the clipboard's
// device-independent bitmap block.
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"

namespace snipwell {

// PNG of the image with the encoder's default settings (straight alpha, as PNG wants).
zum::Result<std::string> encodePNG(const shotwin::Image& img);

inline constexpr uint32_t kDIBHeaderSize = 40;

// Bytes of the block for a w × h image (header and 32-bit pixels); nothing when a side is not
// positive or the size does not fit in memory.
std::optional<uint64_t> dibBlockSize(int w, int h);

// Writes the block into dst (dibBlockSize bytes): header, then rows bottom-up, each pixel
// blue, green, red (premultiplied) and a zero byte.
void writeDIBBlock(const shotwin::Image& img, uint8_t* dst);

}  // namespace snipwell
