/*
 * Decodes a PNG held in memory into pixels of four 8-bit channels, written straight to memory that
 * the caller provides. DecodePNGInto checks the signature and owns the libpng structs, the Reader
 * and the row table; decode reads the header, asks the place callback for the first row and
 * stride, then fills the rows. Failures come back through the Reader, because libpng leaves by a
 * long jump, and placeError takes precedence over the text in error.
 */
#include <png.h>

#include <csetjmp>
#include <optional>
#include <cstring>
#include <string>

#include "pkg/sys/png.h"

namespace sys {

namespace {

struct Reader {
  std::string_view data;
  size_t pos = 0;
  std::string error;
  std::optional<zum::Error> placeError;  // the caller's, or the size limit
};

void readData(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // pos never passes the size, so the subtraction cannot wrap. png_error does not return, so the
  // copy runs only when enough bytes are left.
  if (n > r->data.size() - r->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data.data() + r->pos, n);
  r->pos += n;
}

// Must not return to libpng: the jump lands at the setjmp in decode, which then returns false.
void onError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  if (r->error.empty()) r->error = msg;
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

using Place = std::function<zum::Result<RowLayout>(int, int)>;

// Everything that libpng may jump over lives in the caller's frame: no object with a
// destructor is made between setjmp and the end of the reading.
bool decode(png_structp png, png_infop info, Reader* r, int max_side, ChannelOrder order, const Place* place,
            std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, r, readData);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Checked before the casts to int and before the caller is asked for memory; a side equal to
  // max_side passes.
  if (w > static_cast<png_uint_32>(max_side) || h > static_cast<png_uint_32>(max_side)) {
    r->placeError = kErrImageTooLarge;
    return false;
  }
  const int type = png_get_color_type(png, info);
  png_set_strip_16(png);  // the high byte
  png_set_packing(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);  // no-op when there is alpha
  if (order == ChannelOrder::BGRA) png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows are written with this many bytes each, 400 for a width of 100; a larger figure would
  // run past what the caller laid out.
  if (png_get_rowbytes(png, info) != size_t(w) * 4) png_error(png, "unexpected pixel layout");
  auto layout = (*place)(static_cast<int>(w), static_cast<int>(h));
  if (!layout) {
    r->placeError = layout.error();
    return false;
  }
  rows->resize(h);
  // Row y starts y strides after the first: with a stride of 512, row 3 begins 1536 bytes in.
  for (png_uint_32 y = 0; y < h; ++y) (*rows)[y] = layout->first + ptrdiff_t(y) * layout->stride;
  png_read_image(png, rows->data());
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

zum::Status DecodePNGInto(std::string_view data, int max_side, ChannelOrder order, const Place& place) {
  if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
    return zum::Fail("png: not a PNG file");
  Reader r;
  r.data = data;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r, onError, onWarning);
  if (!png) return zum::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return zum::Fail("png: out of memory");
  }
  std::vector<png_bytep> rows;
  bool ok = false;
  // Caught here so that the libpng structs are still freed below.
  try {
    ok = decode(png, info, &r, max_side, order, &place, &rows);
  } catch (const std::bad_alloc&) {
    r.error = "out of memory";
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (r.placeError) return std::unexpected(*r.placeError);
  if (!ok) return zum::Fail("png: " + (r.error.empty() ? std::string("cannot decode") : r.error));
  return zum::Ok();
}

}  // namespace sys
