// Overlay frames at 3840 × 2160 (selection, ten shapes, magnifier; and hover before a selection)
// and one export of the same region, each as a ratio to a plain memcpy of the frame's bytes.
// Run it with scripts/bench shotwin (an optimised build without sanitizers).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/common/best.h"
#include "pkg/shotwin/session.h"

using namespace shotwin;
using bench::best;

namespace {

class BoxText : public TextEngine {
 public:
  TextSize Measure(std::string_view t, double size) override { return {size * 0.5 * double(t.size()), size}; }
  TextMask Raster(std::string_view t, double size) override {
    TextMask m;
    m.W = int(size * 0.5) * int(t.size());
    m.H = int(size);
    m.Mask.assign(size_t(m.W) * size_t(m.H), 0);
    for (size_t i = 0; i < m.Mask.size(); i += 3) m.Mask[i] = 255;
    return m;
  }
};

class FixedPicker : public Picker {
 public:
  PickResult Pick(double, double) override { return {{600, 400, 1200, 800}, "Editor", true}; }
};

}  // namespace

int main() {
  const int W = 3840, H = 2160;
  auto img = std::make_shared<Image>(*Image::New(PixelFormat::RGBA, W, H));
  uint32_t seed = 1;
  for (size_t i = 0; i < img->Pix.size(); i += 4) {
    seed = seed * 1664525 + 1013904223;
    img->Pix[i] = uint8_t(seed >> 24), img->Pix[i + 1] = uint8_t(seed >> 16), img->Pix[i + 2] = uint8_t(seed >> 8);
    img->Pix[i + 3] = 255;
  }
  BoxText text;
  FixedPicker picker;
  auto s = NewSession({0, 0, W, H}, {Shot{{0, 0, W, H}, 1, img}}, "region", &text, &picker, nullptr);
  auto drag = [&](Point a, Point b) {
    s->MouseDown(false, false, false, a.X, a.Y);
    for (int k = 1; k <= 20; ++k)
      s->MouseDragged(a.X + (b.X - a.X) * k / 20 + 30 * std::sin(k), a.Y + (b.Y - a.Y) * k / 20);
    s->MouseUp(false, false, false, b.X, b.Y);
  };
  drag({400, 300}, {3000, 1900});  // the selection
  const char tools[] = {'R', 'O', 'A', 'B', 'H', 'M', 'N', 'N', 'R', 'A'};
  for (int i = 0; i < 10; ++i) {
    s->KeyDown(tools[i], false, false, false);
    double x = 500 + 230 * i, y = 400 + 120 * i;
    drag({x, y}, {x + 300, y + 200});
  }
  s->KeyDown('T', false, false, false);
  s->MouseDown(false, false, false, 900, 1500);
  for (const char* p = "Release notes"; *p; ++p) s->Char(uint32_t(*p));
  s->KeyDown(VkReturn, false, false, false);
  s->MouseMove(false, false, false, 1700, 1000);  // magnifier over the selection
  std::printf("shapes: %zu\n", s->Document().Len());

  std::vector<uint8_t> src(size_t(W) * H * 4, 7), dst(src.size());
  double copy = best(20, [&] { std::memcpy(dst.data(), src.data(), src.size()); });
  (void)s->Render();  // builds the cached background once
  double frame = best(10, [&] { (void)s->Render(); });
  double exp = best(5, [&] { (void)s->Export(); });
  // Before a selection exists: the hover highlight of the window under the pointer, the hint.
  auto h = NewSession({0, 0, W, H}, {Shot{{0, 0, W, H}, 1, img}}, "region", &text, &picker, nullptr);
  h->MouseMove(false, false, false, 1700, 1000);
  (void)h->Render();
  double hover = best(10, [&] { (void)h->Render(); });
  auto goal = [](const char* what, double ratio) {
    std::printf("%s: %.2f x memcpy (goal <= 3: %s)\n", what, ratio, ratio <= 3 ? "met" : "not met");
  };
  std::printf("memcpy of one 3840x2160 frame: reference 1.00 (%.2f ms)\n", copy);
  std::printf("render, hover without a selection: %.2f x memcpy\n", hover / copy);
  goal("render one frame", frame / copy);
  goal("export the region", exp / copy);
  return 0;
}
