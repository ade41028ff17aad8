// CorvaneShot at 3840 × 2160. Run it with scripts/bench snipwell.
//  1. Our PNG encoding of an export (default settings) against zlib level 1 on the same rows
//     (unfiltered), time and size; decoding it against inflating zlib's stream.
//  2. One overlay frame as the loop shows it: a hover answered by a cached picker, the
//     session's render, the copy into the window's bitmap; and the sampling of a frame of
//     another size. Each as a ratio to a memcpy of one frame (goal: a frame within 12 ms).
//  3. The completion work after a window capture of the whole screen: the capture bitmap's rows
//     to the opaque image, its blank and ink statistics, and the crop at scale 1, each as a ratio
//     to a memcpy of the capture (goal: the three together below the raise path's 60 ms wait).
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/best.h"
#include "bench/common/screenlike.h"
#include "cmd/snipwell/completion.h"
#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/pixels.h"
#include "pkg/shotwin/compose.h"
#include "pkg/shotwin/session.h"
#include "pkg/sys/png.h"

using bench::best;

namespace {

constexpr int kW = 3840, kH = 2160;

// Answers every point with one window, as the picker's cache does for a repeated point.
class CachedPicker : public shotwin::Picker {
 public:
  shotwin::PickResult Pick(double, double) override { return {{600, 400, 1200, 800}, "Editor", true}; }
};

}  // namespace

int main() {
  const auto rgb = bench::screenLike(kW, kH);
  auto img = *shotwin::Image::New(shotwin::PixelFormat::RGBA, kW, kH);
  for (size_t i = 0, o = 0; i < rgb.size(); i += 3, o += 4) {
    img.Pix[o] = rgb[i], img.Pix[o + 1] = rgb[i + 1], img.Pix[o + 2] = rgb[i + 2], img.Pix[o + 3] = 255;
  }
  size_t sink = 0;
  const int runs = 5;

  // 1. PNG.
  auto png = snipwell::encodePNG(img);
  if (!png) return 2;
  std::string rows(size_t(kW * 4 + 1) * kH, '\0');
  for (int y = 0; y < kH; ++y) std::memcpy(&rows[size_t(y) * (kW * 4 + 1) + 1], img.Pix.data() + img.Offset(0, y), kW * 4);
  std::string z(compressBound(rows.size()), '\0');
  uLongf zlen = z.size();
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 1);
  z.resize(zlen);
  const double encode = best(runs, [&] { sink += snipwell::encodePNG(img)->size(); });
  std::string zbuf(compressBound(rows.size()), '\0');
  const double zlib1 = best(runs, [&] {
    uLongf n = zbuf.size();
    compress2(reinterpret_cast<Bytef*>(zbuf.data()), &n, reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 1);
    sink += n;
  });
  const double decode = best(runs, [&] { sink += sys::DecodePNG(*png, 1 << 16)->pix.size(); });
  std::string back(rows.size(), '\0');
  const double inflate = best(runs, [&] {
    uLongf n = back.size();
    uncompress(reinterpret_cast<Bytef*>(back.data()), &n, reinterpret_cast<const Bytef*>(z.data()), z.size());
    sink += n;
  });
  std::printf("export %dx%d: our PNG %zu bytes, zlib level 1 on the rows %zu bytes (size ratio %.2f)\n", kW, kH,
              png->size(), z.size(), double(png->size()) / double(z.size()));
  std::printf("encode: %.1f ms; zlib level 1: %.1f ms; ratio %.2f\n", encode, zlib1, encode / zlib1);
  std::printf("decode: %.1f ms; inflate: %.1f ms; ratio %.2f\n", decode, inflate, decode / inflate);

  // 2. Overlay frames.
  auto shot = std::make_shared<const shotwin::Image>(std::move(img));
  CachedPicker pick;
  auto s = shotwin::NewSession({0, 0, kW, kH}, {shotwin::Shot{{0, 0, kW, kH}, 1, shot}}, "region", nullptr, &pick,
                               nullptr);
  std::vector<uint8_t> bitmap(size_t(kW) * kH * 4), src(bitmap.size(), 7);
  const double copy = best(20, [&] { std::memcpy(bitmap.data(), src.data(), src.size()); });
  s->MouseMove(false, false, false, 1700, 1000);
  (void)s->Render();  // the background is built once
  double x = 1700;
  const double frame = best(10, [&] {
    s->MouseMove(false, false, false, x += 1, 1000);
    auto f = s->Render();
    sink += f && snipwell::fitFrame(*f, bitmap.data(), kW, kH);
  });
  auto f = s->Render();
  std::vector<uint8_t> half(size_t(kW / 2) * (kH / 2) * 4);
  const double sample = best(10, [&] { sink += snipwell::fitFrame(*f, half.data(), kW / 2, kH / 2); });
  std::printf("memcpy of one frame: %.2f ms\n", copy);
  std::printf("hover frame (render and copy into the bitmap): %.2f ms (%.1f x memcpy)\n", frame, frame / copy);
  std::printf("sampling a frame to half size: %.2f ms (%.1f x memcpy)\n", sample, sample / copy);
  std::printf("goal: a frame within 12 ms on one core: %s\n", frame <= 12 ? "met" : "NOT MET");

  // 3. Completion: a capture bitmap (B, G, R, X rows) of the whole screen, cropped to itself.
  std::vector<uint8_t> dib(size_t(kW) * kH * 4), capCopy(dib.size());
  for (size_t i = 0, o = 0; i < rgb.size(); i += 3, o += 4)
    dib[o] = rgb[i + 2], dib[o + 1] = rgb[i + 1], dib[o + 2] = rgb[i], dib[o + 3] = 0;
  const double capMemcpy = best(20, [&] { std::memcpy(capCopy.data(), dib.data(), dib.size()); });
  auto capture = snipwell::opaqueFromBGRX(dib.data(), kW, kH, size_t(kW) * 4);
  if (!capture) return 2;
  const double toImage = best(runs, [&] { sink += snipwell::opaqueFromBGRX(dib.data(), kW, kH, size_t(kW) * 4)->Pix[3]; });
  const double stats = best(runs, [&] { sink += snipwell::imageStats(&*capture).blank ? 1 : 2; });
  const shotwin::Rect screen{0, 0, kW, kH};
  const double compose = best(runs, [&] { sink += shotwin::ComposeRegion(&*capture, screen, screen, 1)->Pix[3]; });
  const double completion = toImage + stats + compose;
  std::printf("memcpy of the capture: %.2f ms\n", capMemcpy);
  std::printf("capture rows to the opaque image: %.2f ms (%.1f x memcpy)\n", toImage, toImage / capMemcpy);
  std::printf("blank and ink statistics: %.3f ms (%.2f x memcpy)\n", stats, stats / capMemcpy);
  std::printf("crop at scale 1: %.2f ms (%.1f x memcpy)\n", compose, compose / capMemcpy);
  std::printf("completion after the capture: %.2f ms (%.1f x memcpy)\n", completion, completion / capMemcpy);
  std::printf("goal: the completion below the raise path's 60 ms wait: %s\n", completion < 60 ? "met" : "NOT MET");
  return sink == 0;
}
