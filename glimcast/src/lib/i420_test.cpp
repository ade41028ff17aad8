#include "glimcast/src/lib/i420.h"

#include <gtest/gtest.h>

#include <array>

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

}  // namespace
}  // namespace glimcast
