/*
 * Runs copyImageToClipboard against the real system clipboard and reads the result back as raw
 * bytes. The fixture supplies an owner window and the id of the PNG format; a 2 by 2 image with
 * known colours makes row order and channel order visible. The refusals are checked by their exact
 * messages, one of them while a second thread holds the clipboard open.
 */
#include "cmd/snipwell/win32/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "cmd/snipwell/win32/wintest/testing.h"

namespace snipwell {
namespace {

// Reads one clipboard format as bytes; nothing when it is not there.
std::optional<std::string> readFormat(HWND owner, UINT format) {
  // Each successful open must reach the close below, or later opens by other windows would fail;
  // that is why a missing format does not return early.
  if (!OpenClipboard(owner)) return std::nullopt;
  std::optional<std::string> out;
  if (HANDLE h = GetClipboardData(format)) {
    if (const void* p = GlobalLock(h)) {
      // GlobalSize reports the size of the block, which may be larger than what was asked for, so
      // the result can have extra bytes at its end.
      out.emplace(static_cast<const char*>(p), GlobalSize(h));
      GlobalUnlock(h);
    }
  }
  CloseClipboard();
  return out;
}

shotwin::Image image2x2() {
  auto img = shotwin::Image::New(shotwin::PixelFormat::RGBA, 2, 2);
  EXPECT_TRUE(img);
  // Red, green on top; blue and a mixed colour below. The mixed pixel has three different
  // channels, so any swap of them shows.
  const uint8_t px[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {10, 20, 30, 255}};
  for (int i = 0; i < 4; ++i) std::memcpy(img->Pix.data() + img->Offset(i % 2, i / 2), px[i], 4);
  return std::move(*img);
}

class Clipboard : public ::testing::Test {
 protected:
  testing::helperWindow owner{{0, 0, 10, 10}, L"clipboard owner", 0, true};
  // Registering the same name again yields the same id, so this matches a format registered
  // elsewhere as PNG.
  const UINT pngFormat = RegisterClipboardFormatW(L"PNG");
};

TEST_F(Clipboard, HoldsABottomUpBitmapAndThePNGBytes) {
  const shotwin::Image img = image2x2();
  // The explicit length counts the first byte and the 14 characters after it, without the closing
  // NUL.
  const std::string png("\x89PNG not really", 15);
  auto st = copyImageToClipboard(owner.hwnd(), &img, png);
  ASSERT_TRUE(st) << st.error().message;

  auto dib = readFormat(owner.hwnd(), CF_DIB);
  ASSERT_TRUE(dib);
  // A 40-byte header, then 2 rows of 2 pixels at 4 bytes each: 16 bytes.
  ASSERT_GE(dib->size(), 40u + 16u);
  BITMAPINFOHEADER h;
  std::memcpy(&h, dib->data(), sizeof h);
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 2);
  EXPECT_EQ(h.biHeight, 2);
  EXPECT_EQ(h.biBitCount, 32);
  EXPECT_EQ(h.biCompression, DWORD(BI_RGB));
  const auto* px = reinterpret_cast<const uint8_t*>(dib->data()) + 40;
  // First row of the block: the image's bottom row, blue first.
  const std::vector<int> want = {255, 0, 0, 0, 30, 20, 10, 0, 0, 0, 255, 0, 0, 255, 0, 0};
  // The mixed pixel 10, 20, 30, 255 is stored as 30, 20, 10, 0: channels reversed and the alpha
  // written as zero.
  EXPECT_EQ(std::vector<int>(px, px + 16), want);

  auto back = readFormat(owner.hwnd(), pngFormat);
  ASSERT_TRUE(back);
  // Only the front is compared, since the block may be longer than the PNG bytes.
  EXPECT_EQ(back->substr(0, png.size()), png);
}

TEST_F(Clipboard, WithoutPNGBytesTheBitmapAloneIsEnough) {
  const shotwin::Image img = image2x2();
  // Puts a PNG form there first, so that its absence below shows that the second copy emptied the
  // clipboard.
  ASSERT_TRUE(copyImageToClipboard(owner.hwnd(), &img, "png first"));
  ASSERT_TRUE(copyImageToClipboard(owner.hwnd(), &img, ""));
  EXPECT_TRUE(readFormat(owner.hwnd(), CF_DIB));
  EXPECT_FALSE(readFormat(owner.hwnd(), pngFormat)) << "the old PNG form was emptied away";
}

TEST_F(Clipboard, RefusesAMissingOrEmptyImage) {
  auto st = copyImageToClipboard(owner.hwnd(), nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "没有可复制的图");
  shotwin::Image empty;
  // Width 0 with height 3, the two numbers the message must repeat.
  empty.MaxX = 0, empty.MaxY = 3;
  st = copyImageToClipboard(owner.hwnd(), &empty, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "可复制的图为空（0×3）");
}

TEST_F(Clipboard, AClipboardHeldByAnotherThreadIsReported) {
  std::promise<bool> opened;
  std::promise<void> release;
  std::thread holder([&] {
    const bool ok = OpenClipboard(nullptr);
    opened.set_value(ok);
    release.get_future().wait();
    // Closed by the thread that opened it; another thread cannot do so.
    if (ok) CloseClipboard();
  });
  auto openedNow = opened.get_future();
  ASSERT_EQ(openedNow.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the holder thread";
  const bool held = openedNow.get();
  const shotwin::Image img = image2x2();
  auto st = copyImageToClipboard(owner.hwnd(), &img, "");
  // The holder is let go and joined before the results are asserted: a failing ASSERT returns at
  // once, and destroying a thread that is still joinable ends the program.
  release.set_value();
  holder.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "打不开剪贴板（OpenClipboard 失败）");
}

}  // namespace
}  // namespace snipwell
