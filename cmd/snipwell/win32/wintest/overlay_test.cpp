/*
 * Drives a real overlay window with Win32 messages and checks what reaches its session. SetUp
 * builds the session, then the window, then the surface, and links them through the overlay's
 * fields. Most tests send a message and look at the session straight away; others run the loop to
 * see how it ends. The derived fixture adds a real completer and a target window, to check that
 * hiding and showing the overlay during a raise neither nests one frame in another nor loses a
 * needed one.
 */
#include "cmd/snipwell/win32/overlay.h"

#include <gtest/gtest.h>

#include "cmd/snipwell/win32/completer.h"
#include "cmd/snipwell/win32/wintest/testing.h"
#include "pkg/shotwin/fake_text_test.h"

namespace snipwell {
namespace {

// A real overlay window over a canvas at (100, 50), fed by sent messages.
class Overlay : public ::testing::Test {
 protected:
  shotwin::Rect canvas{100, 50, 800, 600};
  shotwin::testutil::FakeText text;
  picker pick;
  // The session is given the addresses of text and pick, so it is declared after them and
  // destroyed before them.
  std::unique_ptr<shotwin::Session> sess;
  overlay ov;
  std::string err;
  Streams io;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(newSession(nullptr));
    io.out = [](std::string_view) {};
    io.err = [this](std::string_view s) { err += s; };
    ov.canvas = canvas;
    ov.pick = &pick;
    ov.io = &io;
    auto w = ov.createWindow();
    ASSERT_TRUE(w) << w.error().message;
    // Set only now because the window did not exist before; it lets the picker tell the overlay
    // from the windows under it.
    pick.setOurHwnd(*w);
    ov.surface.make(800, 600);
  }
  // A session over one blank shot of the canvas, completing windows from region.
  void newSession(shotwin::RegionSource* region) {
    auto img = shotwin::Image::New(shotwin::PixelFormat::NRGBA, 800, 600);
    ASSERT_TRUE(img);
    std::vector<shotwin::Shot> shots{{canvas, 1, std::make_shared<const shotwin::Image>(std::move(*img))}};
    sess = shotwin::NewSession(canvas, std::move(shots), "region", &text, &pick, region);
    // Set again on each call, since the assignment above destroys any earlier session.
    ov.sess = sess.get();
  }
  void TearDown() override {
    // The close test has already destroyed the window, and the handle is null then.
    if (ov.hwnd) DestroyWindow(ov.hwnd);
  }
  // The window belongs to this thread, so SendMessageW runs its procedure directly and the effects
  // are there on return, without a message loop.
  LRESULT send(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return SendMessageW(ov.hwnd, msg, wp, lp); }
  static LPARAM at(int x, int y) { return MAKELPARAM(x, y); }

  // Text tool, then a click inside the selection (client (200, 150) is canvas (300, 200)) starts
  // typing.
  void startTyping() {
    // The selection is in canvas coordinates, x 200 to 500 and y 150 to 350, so the click at (300,
    // 200) falls inside.
    sess->SetSelection({200, 150, 300, 200});
    send(WM_CHAR, 't');
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(200, 150));
    send(WM_LBUTTONUP, 0, at(200, 150));
    ASSERT_TRUE(sess->Typing());
  }
};

TEST_F(Overlay, TheWindowIsALayeredTopmostToolPopupOverTheCanvas) {
  // The mask is WS_EX_LAYERED 0x80000, WS_EX_TOOLWINDOW 0x80 and WS_EX_TOPMOST 0x8 together; all
  // three must be set.
  EXPECT_EQ(GetWindowLongW(ov.hwnd, GWL_EXSTYLE) & 0x80088, 0x80088);
  EXPECT_EQ(DWORD(GetWindowLongW(ov.hwnd, GWL_STYLE)) & WS_POPUP, DWORD(WS_POPUP));
  RECT r{};
  GetWindowRect(ov.hwnd, &r);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.right - r.left, 800);
  EXPECT_EQ(r.bottom - r.top, 600);
}

TEST_F(Overlay, SurrogateCharacterMessagesReachTheSessionAsOneCharacter) {
  startTyping();
  // The two halves D83D and DE00 form U+1F600, in UTF-8 the four bytes F0 9F 98 80. The expected
  // literal is split because the a would otherwise be read as part of the hex escape.
  send(WM_CHAR, 0xD83D);
  send(WM_CHAR, 0xDE00);
  send(WM_CHAR, L'a');
  EXPECT_EQ(sess->TypedText(), "\xF0\x9F\x98\x80" "a");
  EXPECT_TRUE(ov.dirty);
}

TEST_F(Overlay, CharacterMessagesAfterACompositionAreSwallowedOnce) {
  startTyping();
  // What the composition message left: its result, already given to the session.
  ov.imeFedText = u"中文";
  ov.dirty = false;
  // One character comes as WM_IME_CHAR and the other as WM_CHAR: both kinds must use up the
  // remembered text.
  send(WM_IME_CHAR, u'中');
  send(WM_CHAR, u'文');
  EXPECT_EQ(sess->TypedText(), "");
  EXPECT_FALSE(ov.dirty) << "a swallowed message asks for no frame";
  send(WM_IME_CHAR, u'文');
  EXPECT_EQ(sess->TypedText(), "文") << "typed again after the result: handled";

  ov.imeFedText = u"中文";
  // This character does not match the remembered text, so it is typed and the rest is forgotten;
  // otherwise a later genuine character could be swallowed.
  send(WM_IME_CHAR, u'字');
  EXPECT_EQ(sess->TypedText(), "文字");
  EXPECT_TRUE(ov.imeFedText.empty());
}

TEST_F(Overlay, WheelStepsAreWholeNotches) {
  send(WM_CHAR, 't');  // the text tool: the wheel changes the text size by its steps
  ASSERT_EQ(sess->TextSizeNext(), 20);
  // A notch is 120, so 60 is half of one and changes nothing. The next message, -240, is two
  // notches down: 20 becomes 18. Wheel positions are in screen coordinates, unlike those of the
  // clicks.
  send(WM_MOUSEWHEEL, MAKEWPARAM(0, 60), at(150, 90));
  EXPECT_EQ(sess->TextSizeNext(), 20);
  send(WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(int16_t(-240))), at(150, 90));
  EXPECT_EQ(sess->TextSizeNext(), 18);
}

TEST_F(Overlay, CloseEndsTheLoopWithTenAndDestroysTheWindow) {
  // Kept aside because the overlay clears its own handle on closing.
  HWND w = ov.hwnd;
  // Posted rather than sent, so that the loop itself takes it from the queue.
  PostMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(ov.loop(0), 10);
  EXPECT_TRUE(ov.quit);
  EXPECT_EQ(ov.hwnd, nullptr);
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(Overlay, ARightClickWithoutSelectionCancels) {
  send(WM_RBUTTONUP, 0, at(10, 10));
  ASSERT_TRUE(sess->Done().second);
  EXPECT_EQ(ov.loop(0), 10);
  EXPECT_EQ(err, "");
}

// The completer of the program, raising the picked window (no PrintWindow) while the shown
// overlay is hidden; it notes whether a frame was shown while it ran.
class OverlayRaise : public Overlay {
 protected:
  // Passes the request on to the completer and compares the overlay's lastPut before and after,
  // which reveals a frame shown during the call.
  struct watchedRegion final : shotwin::RegionSource {
    completer* inner = nullptr;
    overlay* ov = nullptr;
    int calls = 0;
    bool framePutInside = false;
    shotwin::ImagePtr CompleteRegion(const shotwin::Rect& selection, double scale) override {
      ++calls;
      const uint64_t before = ov->lastPut;
      auto img = inner->CompleteRegion(selection, scale);
      // Once true it stays true, so a later clean call cannot hide an earlier nested frame.
      framePutInside = framePutInside || ov->lastPut != before;
      return img;
    }
  };

  snipwell::testing::helperWindow target{{200, 200, 400, 350}, L"target"};
  std::unique_ptr<completer> complete;
  watchedRegion region;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Overlay::SetUp());
    complete = std::make_unique<completer>(&pick, ov.hwnd, true);
    region.inner = complete.get(), region.ov = &ov;
    // The first session had no region source; this one asks the watched completer. It is built
    // here because the completer needs the overlay's window handle.
    ASSERT_NO_FATAL_FAILURE(newSession(&region));
    ov.followRestores(*complete);
    ShowWindow(ov.hwnd, SW_SHOWNOACTIVATE);
    // A click on the hovered window selects it (client (150, 200) is canvas (250, 250)).
    send(WM_MOUSEMOVE, 0, at(150, 200));
    send(WM_LBUTTONDOWN, MK_LBUTTON, at(150, 200));
    send(WM_LBUTTONUP, 0, at(150, 200));
    ASSERT_EQ(pick.selectedHwnd(), target.hwnd());
    // Clears the traces of the clicks, so that the tests see only what their own call does.
    ov.dirty = false;
    ov.lastPut = 0;
  }
};

TEST_F(OverlayRaise, ARaiseInsideAFrameLeavesTheFrameToTheRenderInProgress) {
  // The render asks for the region, the completer hides the overlay, raises the target and shows
  // the overlay again, all before the render has put its frame.
  ov.render();
  ASSERT_EQ(region.calls, 1);
  EXPECT_EQ(complete->stats().method, "raise");
  EXPECT_FALSE(region.framePutInside) << "a frame was shown from inside the frame being made";
  EXPECT_NE(ov.lastPut, 0u) << "the frame in progress is shown";
  EXPECT_FALSE(ov.dirty) << "that frame is already the fresh one";
  EXPECT_TRUE(IsWindowVisible(ov.hwnd));
}

TEST_F(OverlayRaise, ARaiseDuringAnExportLeavesTheFreshFrameToTheLoop) {
  // Here no render is under way to deliver a frame, so the restore has to leave dirty set for the
  // loop's next turn.
  EXPECT_TRUE(sess->Export());
  ASSERT_EQ(region.calls, 1);
  EXPECT_EQ(complete->stats().method, "raise");
  EXPECT_EQ(ov.lastPut, 0u) << "no frame from inside the export";
  EXPECT_TRUE(ov.dirty);
  EXPECT_TRUE(IsWindowVisible(ov.hwnd));
}

TEST_F(Overlay, TheDeadlineEndsTheLoopWithItsLine) {
  // The argument is a point on the tick clock, not a duration, hence the current tick plus 50 ms.
  EXPECT_EQ(ov.loop(GetTickCount64() + 50), 10);
  EXPECT_EQ(err, "CorvaneShot: --auto-exit-ms 到点，自动收场（排障用）\n");
}

}  // namespace
}  // namespace snipwell
