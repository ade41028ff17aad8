// One 1920x1080 frame: capturing and converting it to I420, as a ratio to a plain copy of
// the same frame. Where the platform captures nothing (Linux), a synthetic frame is converted.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "glimcast/src/lib/capturer.h"
#include "glimcast/src/lib/i420.h"

namespace {

// Times turning a 1920x1080 frame of four bytes a pixel into I420, as a multiple of a memcpy of
// that frame. The default conversion runs first, then each path that reports itself available, and
// last a real desktop capture that converts in its callback. They share one I420 buffer, so the
// callback replaces it when the desktop has another size. Missed goals are only printed; the exit
// status stays 0.
constexpr int kWidth = 1920, kHeight = 1080, kRounds = 60;

// Keeps the shortest of kRounds runs, in microseconds, since interruptions by the system can only
// lengthen a run.
template <class F>
double bestOf(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace glimcast;
  std::vector<uint8_t> src(static_cast<size_t>(kWidth) * kHeight * 4), dst(src.size());
  // i * 7 alone repeats every 256 bytes; the shift varies it between 4096-byte blocks, so byte
  // 4096 is 1 where byte 0 is 0.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  I420Buffer buf(kWidth, kHeight);

  const double copy = bestOf([&] { std::memcpy(dst.data(), src.data(), src.size()); });
  const double convert = bestOf([&] {
    ArgbToI420(src.data(), kWidth * 4, buf.data_y(), buf.stride_y(), buf.data_u(), buf.stride_u(), buf.data_v(),
               buf.stride_v(), kWidth, kHeight);
  });
  std::printf("plain copy of a %dx%d frame: reference 1.00 (%.0f us)\n", kWidth, kHeight, copy);
  std::printf("convert to I420: %.2f x copy (goal <= 3: %s)\n", convert / copy, convert / copy <= 3 ? "met" : "not met");
  const std::pair<I420Path, const char*> paths[] = {
      {I420Path::Plain, "plain loops"}, {I420Path::SSE2, "SSE2"}, {I420Path::AVX2, "AVX2"}};
  for (const auto& [path, name] : paths) {
    if (!I420PathAvailable(path)) continue;
    const double t = bestOf([&] {
      ArgbToI420Using(path, src.data(), kWidth * 4, buf.data_y(), buf.stride_y(), buf.data_u(), buf.stride_u(),
                      buf.data_v(), buf.stride_v(), kWidth, kHeight);
    });
    std::printf("  by %s: %.2f x copy\n", name, t / copy);
  }

  // Capture and convert: the platform capturer's whole-desktop frame, when there is one.
  auto capturer = CreateDesktopCapturer(CapturerOptions{SourceType::Screen, false});
  bool got = false;
  uint32_t w = 0, h = 0;
  capturer->Start([&](const CaptureResult& r) {
    got = r.has_value();
    if (!r) return;
    w = r->width, h = r->height;
    // Reallocates only on a change of size, so the first, untimed capture pays for it.
    if (buf.width() != w || buf.height() != h) buf = I420Buffer(w, h);
    ArgbToI420(r->data, r->stride, buf.data_y(), buf.stride_y(), buf.data_u(), buf.stride_u(), buf.data_v(),
               buf.stride_v(), static_cast<int>(w), static_cast<int>(h));
  });
  capturer->CaptureFrame();
  if (!got) {
    std::printf("capture and convert: no desktop to capture on this platform\n");
    return 0;
  }
  const double both = bestOf([&] { capturer->CaptureFrame(); });
  // Scales the time by pixel count first: 8000 us for a 3840x2160 desktop, four times the pixels,
  // counts as 2000 us.
  std::printf("capture %ux%u and convert: %.2f x copy of a %dx%d frame\n", w, h, both * (double(kWidth) * kHeight) /
                                                                               (double(w) * h) / copy,
              kWidth, kHeight);
  return 0;
}
