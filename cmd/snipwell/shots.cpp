/*
 * Loads the shots named on the command line and works out the canvas they cover. loadScene calls
 * loadShots, which reads, decodes and checks the files one by one and unites their rectangles;
 * canvasRect then prefers a given canvas. Errors travel up unchanged as results, and running out
 * of memory is turned into one as well.
 */
#include "cmd/snipwell/shots.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "cmd/snipwell/texts.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/png.h"

namespace snipwell {

namespace {

// A frozen image holds at most this many pixels; more is refused as a decoding error.
constexpr int64_t kMaxPixels = int64_t(1) << 30;
// The side limit alone would still allow 2^40 pixels, hence the separate limit on the product.
constexpr int kMaxSide = 1 << 20;

}  // namespace

zum::Result<shotwin::ImagePtr> decodePNGImage(std::string_view png) {
  std::optional<shotwin::Image> img;
  // The decoder hands the image's size to the callback and fills the memory it returns, so the
  // limits are checked before anything is allocated.
  auto st = sys::DecodePNGInto(png, kMaxSide, sys::ChannelOrder::RGBA,
                               [&](int w, int h) -> zum::Result<sys::RowLayout> {
                                 // Multiplied in 64 bits, since two sides of 65536 would already
                                 // overflow an int.
                                 if (int64_t(w) * int64_t(h) > kMaxPixels) return std::unexpected(sys::kErrImageTooLarge);
                                 img = shotwin::Image::New(shotwin::PixelFormat::NRGBA, w, h);
                                 if (!img) return zum::Fail(texts::kOutOfMemory);
                                 return sys::RowLayout{img->Pix.data(), img->Stride};
                               });
  if (!st) return std::unexpected(st.error());
  return std::make_shared<const shotwin::Image>(std::move(*img));
}

namespace {

zum::Result<shotwin::Shot> loadShot(const shotArg& arg) {
  auto data = sys::ReadFile(arg.path);
  if (!data) return zum::Fail(fmt::format(texts::kShotUnreadable, arg.path, data.error().message));
  auto img = decodePNGImage(*data);
  if (!img) return zum::Fail(fmt::format(texts::kShotNotPNG, arg.path, img.error().message));
  // Written as a negated comparison so that NaN is refused too; it also keeps the division below
  // from dividing by zero. Coming last, it lets file errors win over a bad rectangle.
  if (!(arg.rect.W > 0) || !(arg.rect.H > 0)) return zum::Fail(fmt::format(texts::kShotBadRect, arg.path));
  return shotwin::Shot{arg.rect, double((*img)->Width()) / arg.rect.W, *img};
}

}  // namespace

zum::Result<LoadedShots> loadShots(const std::vector<shotArg>& args) {
  LoadedShots out;
  try {
    for (const shotArg& a : args) {
      auto shot = loadShot(a);
      if (!shot) return std::unexpected(shot.error());
      out.shots.push_back(std::move(*shot));
    }
  } catch (const std::bad_alloc&) {
    return zum::Fail(texts::kOutOfMemory);
  }
  // Must precede unionRect, which reads the first shot without checking.
  if (out.shots.empty()) return zum::Fail(texts::kNoShots);
  out.united = unionRect(out.shots);
  return out;
}

shotwin::Rect unionRect(const std::vector<shotwin::Shot>& shots) {
  double x0 = shots.front().Rect.X, y0 = shots.front().Rect.Y;
  double x1 = x0 + shots.front().Rect.W, y1 = y0 + shots.front().Rect.H;
  for (const shotwin::Shot& s : shots) {
    x0 = std::min(x0, s.Rect.X);
    y0 = std::min(y0, s.Rect.Y);
    x1 = std::max(x1, s.Rect.X + s.Rect.W);
    y1 = std::max(y1, s.Rect.Y + s.Rect.H);
  }
  return shotwin::Rect{x0, y0, x1 - x0, y1 - y0};
}

shotwin::Rect canvasRect(const shotwin::Rect& canvas, const shotwin::Rect& united) {
  return canvas.W > 0 && canvas.H > 0 ? canvas : united;
}

zum::Result<Scene> loadScene(const options& opts) {
  auto loaded = loadShots(opts.shots);
  if (!loaded) return std::unexpected(loaded.error());
  return Scene{std::move(loaded->shots), canvasRect(opts.canvas, loaded->united)};
}

}  // namespace snipwell
