// Screenshots on a 3840 × 2160 screen-like frame. Run it with scripts/bench screenshot.
//  1. Our PNG encoder at the fastest level as a ratio to zlib level 1 alone on the same
//     filtered bytes (goal: at most 1.5).
//  2. A whole screenshot request (a capture hook that encodes the frame, the screenshot
//     program's stand-in copying it, the resize to 2048, base64 and the JSON reply that the
//     "cap-resp" frame carries) as a ratio to the capture hook alone.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/common/best.h"
#include "bench/common/screenlike.h"
#include "pkg/relay/relay.h"
#include "pkg/sys/env.h"
#include "pkg/sys/png.h"

using bench::best;

namespace {

constexpr int kW = 3840, kH = 2160;

std::string filteredBytesOf(const std::string& png) {
  std::string idat;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t n = uint32_t(uint8_t(png[pos])) << 24 | uint32_t(uint8_t(png[pos + 1])) << 16 |
                       uint32_t(uint8_t(png[pos + 2])) << 8 | uint8_t(png[pos + 3]);
    if (png.compare(pos + 4, 4, "IDAT") == 0) idat.append(png, pos + 8, n);
    pos += 12 + n;
  }
  std::string raw(size_t(kW * 3 + 1) * kH, '\0');
  uLongf len = raw.size();
  uncompress(reinterpret_cast<Bytef*>(raw.data()), &len, reinterpret_cast<const Bytef*>(idat.data()), idat.size());
  raw.resize(len);
  return raw;
}

}  // namespace

int main() {
  const auto frame = bench::screenLike(kW, kH);
  size_t sink = 0;
  auto png = sys::EncodePNG(frame.data(), kW, kH, 3, 1);
  if (!png) return 2;
  const std::string filtered = filteredBytesOf(*png);
  std::string z(compressBound(filtered.size()), '\0');
  const int runs = 5;
  const double encode = best(runs, [&] { sink += sys::EncodePNG(frame.data(), kW, kH, 3, 1)->size(); });
  const double zlibOnly = best(runs, [&] {
    uLongf n = z.size();
    compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(filtered.data()), filtered.size(), 1);
    sink += n;
  });
  const double encRatio = encode / zlibOnly;
  std::printf("frame %dx%d: PNG %zu bytes at level 1\n", kW, kH, png->size());
  std::printf("encode: %.1f ms; zlib level 1 on the same filtered bytes: %.1f ms; ratio %.2f\n", encode, zlibOnly, encRatio);
  std::printf("goal: encoding within 1.5x of zlib alone: %s\n", encRatio <= 1.5 ? "met" : "NOT MET");

  (void)sys::Setenv("ZUM_SHOT_HELPER", ZUM_SHOTFAKE);
  (void)sys::Setenv("SHOTFAKE_COPY", "frozen");
  relay::Service ops(relay::Deps{.capture = [&]() -> zum::Result<std::vector<shotcap::FrozenShot>> {
    auto p = sys::EncodePNG(frame.data(), kW, kH, 3, 1);
    if (!p) return std::unexpected(p.error());
    return std::vector<shotcap::FrozenShot>{{0, 0, double(kW), double(kH), 1, std::move(*p)}};
  }});
  const double capture = encode;
  bool ok = true;
  const double whole = best(runs, [&] {
    auto r = ops.Handle("screenshot", R"({"max_edge": 2048})");
    ok = ok && r && r->find("\"width\":2048") != std::string::npos;
    sink += r ? r->size() : 0;
  });
  if (!ok) {
    std::printf("the screenshot request failed\n");
    return 2;
  }
  std::printf("screenshot request: %.1f ms; capture alone: %.1f ms; ratio %.2f (checksum %zu)\n", whole, capture,
              whole / capture, sink);
  return encRatio <= 1.5 ? 0 : 1;
}
