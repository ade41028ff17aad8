#include "glimcast/src/lib/i420.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace glimcast {
namespace {

struct Px {
  uint8_t r, g, b;
};

// Builds a frame of bytes blue, green, red, alpha with `pad` junk bytes after each row.
std::vector<uint8_t> frame(const std::vector<std::vector<Px>>& rows, int pad) {
  const size_t stride = rows[0].size() * 4 + static_cast<size_t>(pad);
  std::vector<uint8_t> out(stride * rows.size(), 0x55);
  for (size_t y = 0; y < rows.size(); ++y)
    for (size_t x = 0; x < rows[y].size(); ++x) {
      uint8_t* p = &out[y * stride + x * 4];
      p[0] = rows[y][x].b, p[1] = rows[y][x].g, p[2] = rows[y][x].r, p[3] = 0x00;
    }
  return out;
}

constexpr Px kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0},
    kGray{100, 100, 100};

TEST(I420, PureColoursUseLimitedRangeBT601) {
  // Values worked out by hand from Y = (66R + 129G + 25B + 4224) >> 8 and the U, V rows.
  struct Case {
    Px px;
    uint8_t y, u, v;
  };
  for (const Case& c : {Case{kWhite, 235, 128, 128}, Case{kBlack, 16, 128, 128}, Case{kRed, 82, 90, 240},
                        Case{kGreen, 144, 54, 34}, Case{kBlue, 41, 240, 110}}) {
    const auto src = frame({{c.px, c.px}, {c.px, c.px}}, 0);
    I420Buffer b(2, 2);
    ArgbToI420(src.data(), 8, b.data_y(), b.stride_y(), b.data_u(), b.stride_u(), b.data_v(), b.stride_v(), 2, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.data_y()[i], c.y);
    EXPECT_EQ(b.data_u()[0], c.u);
    EXPECT_EQ(b.data_v()[0], c.v);
  }
}

TEST(I420, OddSizeAveragesBlocksAndRespectsStrides) {
  // 3x3 with padded source rows; the right column and the bottom row form half blocks.
  const auto src = frame({{kRed, kGreen, kBlue}, {kWhite, kBlack, kWhite}, {kGray, kRed, kGreen}}, 12);
  const int sy = 5, su = 4;  // destination rows wider than the picture
  std::vector<uint8_t> y(sy * 3, 0xEE), u(su * 2, 0xEE), v(su * 2, 0xEE);
  ArgbToI420(src.data(), 3 * 4 + 12, y.data(), sy, u.data(), su, v.data(), su, 3, 3);
  const std::vector<uint8_t> wantY = {82, 144, 41, 0xEE, 0xEE, 235, 16, 235, 0xEE, 0xEE, 102, 82, 144, 0xEE, 0xEE};
  const std::vector<uint8_t> wantU = {100, 184, 0xEE, 0xEE, 109, 54, 0xEE, 0xEE};
  const std::vector<uint8_t> wantV = {133, 119, 0xEE, 0xEE, 184, 34, 0xEE, 0xEE};
  EXPECT_EQ(y, wantY);
  EXPECT_EQ(u, wantU);
  EXPECT_EQ(v, wantV);
}

TEST(I420, BufferStridesFollowTheWidth) {
  I420Buffer b(1921, 3);
  EXPECT_EQ(b.stride_y(), 1921);
  EXPECT_EQ(b.stride_u(), 961);
  EXPECT_EQ(b.stride_v(), 961);
  EXPECT_EQ(b.chroma_height(), 2u);
  I420Buffer one(1, 1);
  EXPECT_EQ(one.stride_u(), 1);
  // Converting the full odd width writes the last chroma column without going past it.
  std::vector<uint8_t> src(1921 * 4 * 3, 0xFF);
  ArgbToI420(src.data(), 1921 * 4, b.data_y(), b.stride_y(), b.data_u(), b.stride_u(), b.data_v(), b.stride_v(),
             1921, 3);
  EXPECT_EQ(b.data_y()[1921 * 3 - 1], 235);
  EXPECT_EQ(b.data_u()[961 * 2 - 1], 128);
}

// Each vector path against the plain loops on random frames: odd and even sizes around the
// vector widths, padded source and destination rows, every byte value.
TEST(I420, EveryPathGivesThePlainLoopsBytes) {
  for (I420Path path : {I420Path::SSE2, I420Path::AVX2}) {
    if (!I420PathAvailable(path)) continue;
    SCOPED_TRACE(static_cast<int>(path));
    std::mt19937 rng(20261217);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    for (int round = 0; round < 400; ++round) {
      const int w = round < 70 ? round + 1 : 1 + pick(100), h = 1 + pick(7);
      const int ss = w * 4 + pick(3) * 4 + pick(4), sy = w + pick(5), su = (w + 1) / 2 + pick(5);
      const int ch = (h + 1) / 2;
      std::vector<uint8_t> src(static_cast<size_t>(ss) * h);
      for (auto& b : src) b = static_cast<uint8_t>(pick(4) == 0 ? (pick(2) ? 255 : 0) : pick(256));
      std::vector<uint8_t> y1(static_cast<size_t>(sy) * h, 0xEE), u1(static_cast<size_t>(su) * ch, 0xEE), v1(u1);
      auto y2 = y1, u2 = u1, v2 = v1;
      ArgbToI420Using(path, src.data(), ss, y1.data(), sy, u1.data(), su, v1.data(), su, w, h);
      ArgbToI420Using(I420Path::Plain, src.data(), ss, y2.data(), sy, u2.data(), su, v2.data(), su, w, h);
      ASSERT_EQ(y1, y2) << w << "x" << h;
      ASSERT_EQ(u1, u2) << w << "x" << h;
      ASSERT_EQ(v1, v2) << w << "x" << h;
    }
  }
}

// Every colour, as a uniform 2x2 block so that it is also every block mean, through each vector
// path: the sums that come near the ends of their lanes are the ones random frames seldom hit.
TEST(I420, EveryColourGivesThePlainLoopsBytes) {
  constexpr int kW = 2 * 65536;  // one red value per frame: every green and blue, each block twice as wide
  std::vector<uint8_t> src(static_cast<size_t>(kW) * 4 * 2);
  std::vector<uint8_t> y1(kW * 2), u1(kW / 2), v1(kW / 2);
  auto y2 = y1, u2 = u1, v2 = v1;
  for (int x = 0; x < kW; ++x)
    for (int row = 0; row < 2; ++row) {
      uint8_t* p = &src[(static_cast<size_t>(row) * kW + x) * 4];
      p[0] = static_cast<uint8_t>(x / 2), p[1] = static_cast<uint8_t>(x / 512);
      p[3] = static_cast<uint8_t>(x * 37 + row);  // alpha is ignored, whatever it holds
    }
  for (int r = 0; r < 256; ++r) {
    for (size_t i = 2; i < src.size(); i += 4) src[i] = static_cast<uint8_t>(r);
    ArgbToI420Using(I420Path::Plain, src.data(), kW * 4, y2.data(), kW, u2.data(), kW / 2, v2.data(), kW / 2, kW, 2);
    for (I420Path path : {I420Path::SSE2, I420Path::AVX2}) {
      if (!I420PathAvailable(path)) continue;
      ArgbToI420Using(path, src.data(), kW * 4, y1.data(), kW, u1.data(), kW / 2, v1.data(), kW / 2, kW, 2);
      ASSERT_EQ(y1, y2) << "path " << static_cast<int>(path) << ", red " << r;
      ASSERT_EQ(u1, u2) << "path " << static_cast<int>(path) << ", red " << r;
      ASSERT_EQ(v1, v2) << "path " << static_cast<int>(path) << ", red " << r;
    }
  }
}

}  // namespace
}  // namespace glimcast
