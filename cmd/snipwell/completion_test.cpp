/*
 * Tests the sampling statistics on small painted pictures and the candidate walk on a scripted
 * desktop. Each fake window states what printing and raising it yield, and the desktop logs every
 * capture call in order. The walk tests can therefore check both the picture that won and what was
 * tried before it, along with the statistics left behind. Solid colours suffice, because a picture
 * counts as blank by darkness and not by lack of detail.
 */
#include "cmd/snipwell/completion.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace snipwell {
namespace {

struct rgb {
  uint8_t r, g, b;
};

// Fills the buffer as one run of w × h pixels, which relies on rows without padding. The colour is
// opaque, as the back end's pictures must be.
shotwin::Image solid(int w, int h, rgb c) {
  auto img = shotwin::Image::New(shotwin::PixelFormat::RGBA, w, h);
  EXPECT_TRUE(img);
  for (int i = 0; i < w * h; ++i) {
    uint8_t* p = img->Pix.data() + size_t(i) * 4;
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
  }
  return std::move(*img);
}

// Leaves alpha alone, so the pixel stays opaque. Coordinates count from 0, the origin the pictures
// from solid are taken to have.
void paint(shotwin::Image& img, int x, int y, rgb c) {
  uint8_t* p = img.Pix.data() + img.Offset(x, y);
  p[0] = c.r, p[1] = c.g, p[2] = c.b;
}

constexpr rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{200, 30, 30};

// With one light pixel, 199 × 1000 equals 200 × 995 and the picture is blank; with two, 198000
// falls short of 199000. The light pixels lie in row 0, away from the centre at (10, 5), so they
// are also exactly the ink.
TEST(ImageStats, ExactlyNinetyNinePointFivePercentDarkIsBlank) {
  // 20 × 10 at step 1: 200 samples; one light sample is 99.5 % dark, two are 99 %.
  struct Case {
    int light;
    bool blank;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}}) {
    shotwin::Image img = solid(20, 10, kBlack);
    for (int i = 0; i < c.light; ++i) paint(img, i, 0, kWhite);
    const imageStat st = imageStats(&img);
    EXPECT_EQ(st.blank, c.blank) << c.light << " light samples";
    EXPECT_DOUBLE_EQ(st.ink, c.light / 200.0) << c.light << " light samples";
  }
}

TEST(ImageStats, NarrowCapturesSampleEveryPixelWideOnesEveryTwentieth) {
  struct Case {
    int w, h;
    int step;
  };
  // 95 / 96 is 0 and is raised to step 1; 1920 / 96 is 20.
  for (const Case c : {Case{95, 40, 1}, Case{1920, 200, 20}}) {
    shotwin::Image img = solid(c.w, c.h, kBlack);
    // A light pixel on the grid counts; one just off it is never seen.
    paint(img, c.step, c.step, kWhite);
    // At step 1 this is (2, 0), which is on the grid, so two light pixels count. At step 20 it is
    // (21, 0), between two samples, and only the first pixel counts.
    paint(img, c.step + 1, 0, kWhite);
    // Rounded up on both axes, because the sampling starts at 0: 1920 × 200 at step 20 gives 96 ×
    // 10 = 960 samples.
    const int64_t samples = int64_t((c.w + c.step - 1) / c.step) * ((c.h + c.step - 1) / c.step);
    const imageStat st = imageStats(&img);
    EXPECT_DOUBLE_EQ(st.ink, (c.step == 1 ? 2.0 : 1.0) / double(samples)) << "width " << c.w;
  }
}

// Against a white centre, 243 differs by 12 and is no ink, while 242 differs by 13 and is: one
// sample in 100, hence 0.01.
TEST(ImageStats, InkIsMeasuredAgainstTheCentreColourAndNoImageIsBlank) {
  shotwin::Image img = solid(10, 10, kWhite);
  paint(img, 0, 0, {243, 255, 255});  // within 12 of the centre
  paint(img, 1, 0, {242, 255, 255});  // beyond
  const imageStat st = imageStats(&img);
  EXPECT_FALSE(st.blank);
  EXPECT_DOUBLE_EQ(st.ink, 0.01);
  EXPECT_TRUE(imageStats(nullptr).blank);
  EXPECT_EQ(imageStats(nullptr).ink, 0);
}

// A desktop of windows sharing one 100 × 50 frame at (10, 20); each window answers from its script.
struct fakeWindow {
  uintptr_t hwnd;
  std::optional<rgb> printed;  // PrintWindow's picture; none = PrintWindow fails
  std::optional<rgb> raised;   // the screen while raised; none = the raise fails
  // Edges, not sizes: right 110 and bottom 70 make the 100 × 50 frame.
  winRect rect{10, 20, 110, 70};
};

class fakeDesk final : public captureBackend {
 public:
  explicit fakeDesk(std::vector<fakeWindow> ws) : windows(std::move(ws)) {}

  // Returns every window, even one off the frame, and only records the handle to skip. The walk's
  // own filter is thus put to work, and a test can check which handle was passed.
  std::vector<shotwin::Candidate> sameRectTopWindows(uintptr_t skip, const shotwin::Rect&) override {
    skipped = skip;
    std::vector<shotwin::Candidate> out;
    for (const auto& w : windows) {
      const shotwin::Rect r = w.rect.toRect();
      out.push_back({w.hwnd, r.X, r.Y, r.W, r.H, shotwin::Probe::NotTried});
    }
    return out;
  }
  std::optional<winRect> windowRect(uintptr_t h) override {
    for (const auto& w : windows)
      if (w.hwnd == h) return w.rect;
    return std::nullopt;
  }
  zum::Result<shotwin::Image> printWindowImage(uintptr_t h, int w, int hgt) override {
    // Logged before the script is consulted, so a failed attempt appears in the list as well.
    calls.push_back("pw" + std::to_string(h));
    const auto& f = *find(h);
    if (!f.printed) return zum::Fail("PrintWindow 返回 0");
    return solid(w, hgt, *f.printed);
  }
  zum::Result<shotwin::Image> raiseAndCapture(uintptr_t h, int w, int hgt) override {
    calls.push_back("raise" + std::to_string(h));
    // The handle must be one of the scripted windows, since the result of find is dereferenced
    // unchecked. This holds as long as the walk captures only windows the desk listed.
    const auto& f = *find(h);
    if (!f.raised) return zum::Fail("GetWindowDC 失败");
    return solid(w, hgt, *f.raised);
  }

  const fakeWindow* find(uintptr_t h) const {
    for (const auto& w : windows)
      if (w.hwnd == h) return &w;
    return nullptr;
  }

  std::vector<fakeWindow> windows;
  std::vector<std::string> calls;
  uintptr_t skipped = 0;
};

// A picture with some ink so that it is not blank; its centre is the given colour.
constexpr rgb kDark{1, 1, 1};

// Serves as both frame and selection in most walk tests, so at scale 1 the composed picture is 100
// × 50, the whole window.
const shotwin::Rect kFrame{10, 20, 100, 50};

rgb centreOf(const shotwin::Image& img) {
  const uint8_t* p = img.Pix.data() + img.Offset(img.Width() / 2, img.Height() / 2);
  return {p[0], p[1], p[2]};
}

TEST(CompletionWalk, TheTopCandidateWinsAndTheSecondIsNotTried) {
  // The two windows have different colours, so the centre pixel tells which one was returned.
  fakeDesk desk({{1, kRed, std::nullopt}, {2, kWhite, std::nullopt}});
  completionWalk walk(desk, 99);
  auto img = walk.walkCompletion(kFrame, kFrame, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(desk.skipped, 99u) << "the own window is skipped";
  EXPECT_EQ(img->Width(), 100);
  EXPECT_EQ(centreOf(*img).r, kRed.r);
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"pw1"}));
  EXPECT_EQ(walk.stats().method, "printwindow");
  EXPECT_EQ(walk.stats().candidates, 2);
  EXPECT_EQ(walk.stats().probed, 1);
  EXPECT_EQ(walk.stats().finalHwnd, 1u);
  EXPECT_FALSE(walk.stats().pwBlank);
  EXPECT_FALSE(walk.stats().fallback);
}

// A probe counts as one capture although it makes two calls, print and raise. The budget of four
// therefore gives eight calls, and the fifth window is counted as a candidate without being
// touched.
TEST(CompletionWalk, FiveFailuresMakeFourCaptures) {
  std::vector<fakeWindow> ws;
  for (uintptr_t h = 1; h <= 5; ++h) ws.push_back({h, std::nullopt, std::nullopt});
  fakeDesk desk(ws);
  completionWalk walk(desk, 0);
  EXPECT_FALSE(walk.walkCompletion(kFrame, kFrame, 1));
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"pw1", "raise1", "pw2", "raise2", "pw3", "raise3", "pw4",
                                                  "raise4"}));
  EXPECT_EQ(walk.stats().candidates, 5);
  EXPECT_EQ(walk.stats().probed, 4);
  EXPECT_EQ(walk.stats().finalHwnd, 0u);
}

// Solid red passes as content because its channels sum to 260, far above the darkness limit of 24.
// The black print has no ink, as each sample equals the centre.
TEST(CompletionWalk, ABlankPrintWindowTakesTheRaisePath) {
  fakeDesk desk({{7, kBlack, kRed}});
  completionWalk walk(desk, 0);
  auto img = walk.walkCompletion(kFrame, kFrame, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(centreOf(*img).r, kRed.r);
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"pw7", "raise7"}));
  const completeStats& st = walk.stats();
  EXPECT_EQ(st.method, "raise");
  EXPECT_TRUE(st.pwBlank);
  EXPECT_EQ(st.pwInk, 0);
  EXPECT_TRUE(st.fallback);
  EXPECT_FALSE(st.finalBlank);
  EXPECT_EQ(st.finalHwnd, 7u);
}

// fallback stays false because it is set only once a raise has delivered a picture.
TEST(CompletionWalk, AFailedRaiseReportsPrintWindowWithABlankPicture) {
  fakeDesk desk({{7, kBlack, std::nullopt}});
  completionWalk walk(desk, 0);
  EXPECT_FALSE(walk.walkCompletion(kFrame, kFrame, 1));
  const completeStats& st = walk.stats();
  EXPECT_EQ(st.method, "printwindow");
  EXPECT_TRUE(st.pwBlank);
  EXPECT_FALSE(st.fallback);
  EXPECT_EQ(st.probed, 1);
}

// The raised picture has channels summing to 3, below 24, so it is blank although not pure black.
// The walk must then go on to the second window, whose print succeeds at once.
TEST(CompletionWalk, ABlankRaiseIsNoCompletionAndTheNextCandidateIsTried) {
  fakeDesk desk({{1, std::nullopt, kDark}, {2, kWhite, std::nullopt}});
  completionWalk walk(desk, 0);
  auto img = walk.walkCompletion(kFrame, kFrame, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"pw1", "raise1", "pw2"}));
  EXPECT_EQ(walk.stats().finalHwnd, 2u);
}

// The white print would have won, so a red result can only come from the raise. pwBlank is true
// even though no print was made.
TEST(CompletionWalk, ForcedFallbackSkipsPrintWindow) {
  fakeDesk desk({{1, kWhite, kRed}});
  completionWalk walk(desk, 0, true);
  ASSERT_TRUE(walk.walkCompletion(kFrame, kFrame, 1));
  EXPECT_EQ(desk.calls, (std::vector<std::string>{"raise1"}));
  EXPECT_TRUE(walk.stats().pwBlank);
  EXPECT_EQ(walk.stats().method, "raise");
}

TEST(CompletionWalk, CandidatesOffTheFrameOrTooLargeAreNotCaptured) {
  fakeWindow off{1, kWhite, kWhite, {10, 20, 113, 70}};        // 3 pixels wider
  fakeWindow huge{2, kWhite, kWhite, {0, 0, 16385, 100}};      // beyond the bitmap limit
  fakeDesk desk({off, huge});
  completionWalk walk(desk, 0);
  EXPECT_FALSE(walk.walkCompletion(kFrame, kFrame, 1));
  EXPECT_TRUE(desk.calls.empty());
  // Asking with the large window's own frame removes the mismatch, so only its size can keep it
  // out now.
  EXPECT_FALSE(walk.walkCompletion({0, 0, 16385, 100}, kFrame, 1));
  EXPECT_TRUE(desk.calls.empty()) << "a window over 16384 pixels wide is never captured";
}

TEST(CompletionWalk, TheRegionSourceAnswersNoWithoutOwnerAndAsksTheFrameWhenNoneIsRemembered) {
  fakeDesk desk({{3, kRed, std::nullopt}});
  completionWalk walk(desk, 0);
  // An owner of 0 is refused before the null callback could matter.
  EXPECT_FALSE(walk.complete(0, kFrame, kFrame, 1, nullptr));
  // An empty remembered frame sends the question to the callback; an empty answer ends the request
  // before any capture.
  EXPECT_FALSE(walk.complete(3, {}, kFrame, 1, [](uintptr_t) { return winRect{}; }));
  EXPECT_TRUE(desk.calls.empty());
  // The callback is a plain function pointer, so the lambda may not capture anything.
  auto img = walk.complete(3, {}, kFrame, 1, [](uintptr_t) { return winRect{10, 20, 110, 70}; });
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Width(), 100);
  EXPECT_EQ(img->Height(), 50);
}

}  // namespace
}  // namespace snipwell
