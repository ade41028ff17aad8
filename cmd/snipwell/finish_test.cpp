/*
 * Tests the finishing steps without a window: a fake host records what was asked of it and can be
 * told to fail. The fixture builds a real session over a small grey shot, so export, encoding and
 * file writing run for real in a scratch folder. Each result kind is checked by exit code, host
 * calls, message and the file or arguments produced. The input and naming helpers are tested on
 * their own first.
 */
#include "cmd/snipwell/finish.h"

#include <gtest/gtest.h>

#include "pkg/shotwin/fake_text_test.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/png.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

TEST(ConsumeIMEDup, UnitsOfTheResultAreSwallowedOnceInOrder) {
  // An emoji outside the BMP arrives as two character messages.
  std::u16string fed = u"\U0001F600中";
  // The emoji takes a surrogate pair and 中 a single unit, which makes three.
  ASSERT_EQ(fed.size(), 3u);
  EXPECT_TRUE(consumeIMEDup(fed, fed[0]));
  // Index 1 is the low surrogate, the second half of the emoji, sent as a message of its own.
  EXPECT_TRUE(consumeIMEDup(fed, u"\U0001F600"[1]));
  EXPECT_TRUE(consumeIMEDup(fed, u'中'));
  EXPECT_TRUE(fed.empty());
  EXPECT_FALSE(consumeIMEDup(fed, u'中')) << "typed again: handled";

  // A different unit empties the pending text and is handled, and so is the next one.
  fed = u"中文";
  // 文 is pending but not at the front, so it does not match. The whole text is dropped, and 中
  // afterwards is treated as newly typed.
  EXPECT_FALSE(consumeIMEDup(fed, u'文'));
  EXPECT_TRUE(fed.empty());
  EXPECT_FALSE(consumeIMEDup(fed, u'中'));
}

TEST(WheelSteps, WholeNotchesTowardZero) {
  // C++ division cuts toward zero: -119 gives 0 where rounding down would give -1, and -32768 /
  // 120 = -273.07 gives -273. Half a notch, 60, gives no step.
  const std::pair<int16_t, int> cases[] = {{60, 0}, {-240, -2}, {120, 1}, {-119, 0}, {239, 1}, {INT16_MIN, -273}};
  for (auto [delta, steps] : cases) EXPECT_EQ(wheelSteps(delta), steps) << delta;
}

TEST(PinAt, IsTheCanvasOriginTruncated) {
  EXPECT_EQ(pinAt({-1920, 0, 4480, 1440}), "-1920,0");
  // The value is cut to an integer before it is printed, so -0.5 becomes "0" and not "-0".
  EXPECT_EQ(pinAt({-0.5, 10.9, 1, 1}), "0,10");
  // Values that no 32-bit integer can hold still give a usable argument: too large is clamped to
  // the maximum and NaN becomes 0.
  EXPECT_EQ(pinAt({1e20, std::nan(""), 1, 1}), "2147483647,0");
}

TEST(WriteUniquePNG, ANameTakenInTheSameSecondGetsANumber) {
  sys::testing::ScratchDir tmp{"snipwell"};
  ASSERT_FALSE(tmp.dir.empty());
  std::vector<std::string> paths;
  // Prefix and stamp stay the same in all three calls, so the files already there are the only
  // thing that can change the name.
  for (const char* body : {"first", "second", "third"}) {
    auto p = writeUniquePNG(tmp.dir, "corvane-pin-", "20260115-093005", body);
    ASSERT_TRUE(p) << p.error().message;
    paths.push_back(*p);
  }
  EXPECT_EQ(sys::path::Base(paths[0]), "corvane-pin-20260115-093005.png");
  EXPECT_EQ(sys::path::Base(paths[1]), "corvane-pin-20260115-093005-2.png");
  EXPECT_EQ(sys::path::Base(paths[2]), "corvane-pin-20260115-093005-3.png");
  EXPECT_EQ(*sys::ReadFile(paths[0]), "first") << "the first picture is kept";
  EXPECT_EQ(*sys::ReadFile(paths[2]), "third");

  // A missing folder is reported as an error; it is not taken for a name in use.
  EXPECT_FALSE(writeUniquePNG(tmp.dir + "/missing", "p-", "1", "x"));
}

// Records what the finish steps asked of the window side.
struct FakeHost : FinishHost {
  std::string tmp;
  // Logs window, clipboard and dialog actions in order. Starting a process is recorded in argv
  // instead, so a pin leaves this list empty.
  std::vector<std::string> calls;
  std::string clipboardPNG;
  // Empty by default, which means the dialog was dismissed; a test sets a path to accept it.
  std::optional<std::string> chosen;
  zum::Status clipboard = zum::Ok(), started = zum::Ok();
  zum::Result<std::string> exe = std::string("C:\\CorvaneShot.exe");
  std::vector<std::string> argv;
  std::string err;

  void DestroyWindow() override { calls.push_back("destroy"); }
  zum::Status CopyToClipboard(const shotwin::Image& img, std::string_view png) override {
    calls.push_back("copy " + std::to_string(img.Width()) + "x" + std::to_string(img.Height()));
    // Copied into a string, because the view need not outlive the call.
    clipboardPNG = png;
    return clipboard;
  }
  std::optional<std::string> SaveDialog(const std::string& def) override {
    calls.push_back("dialog " + def);
    return chosen;
  }
  std::string DefaultShotName() override { return "default.png"; }
  std::string TempDir() override { return tmp; }
  zum::Result<std::string> ExecutablePath() override { return exe; }
  zum::Status StartDetached(const std::vector<std::string>& a) override {
    argv = a;
    return started;
  }
  // Messages pile up over several runs, so a test that checks the exact text clears them in
  // between.
  void Error(std::string_view m) override { err += std::string(m) + "\n"; }
};

class Finish : public ::testing::Test {
 protected:
  sys::testing::ScratchDir dir{"snipwell"};
  shotwin::testutil::FakeText text;
  // The negative X stands for a canvas left of the origin and checks that the sign survives into
  // the pin arguments.
  shotwin::Rect canvas{-1920, 0, 64, 32};
  FakeHost host;

  void SetUp() override {
    ASSERT_FALSE(dir.dir.empty());
    host.tmp = dir.dir;
  }
  // A session whose selection is 30 × 20 of a grey shot.
  std::unique_ptr<shotwin::Session> session() {
    auto img = shotwin::Image::New(shotwin::PixelFormat::NRGBA, 64, 32);
    // Every fourth byte is alpha and set to 255; the others are 90, which gives an opaque grey.
    for (size_t i = 0; i < img->Pix.size(); ++i) img->Pix[i] = (i % 4 == 3) ? 255 : 90;
    // 64 pixels over 64 units is a scale of 1, so the exported size in pixels equals the
    // selection's size.
    std::vector<shotwin::Shot> shots{{canvas, 64 / canvas.W, std::make_shared<const shotwin::Image>(std::move(*img))}};
    auto s = shotwin::NewSession(canvas, std::move(shots), "region", &text, nullptr, nullptr);
    // Given in canvas coordinates: it starts 20 units right of the canvas's left edge at -1920 and
    // lies wholly inside it.
    s->SetSelection({-1900, 10, 30, 20});
    return s;
  }
  int run(shotwin::ResultKind k, const std::string& out = "") {
    // A fresh session for each run, so no run sees what an earlier one did to it. The result kind
    // is passed in directly, without playing any input.
    auto s = session();
    return finish(*s, k, canvas, out, host);
  }
};

TEST_F(Finish, DoneWritesTheOutputAfterDestroyingTheWindow) {
  const std::string out = dir.dir + "/out.png";
  EXPECT_EQ(run(shotwin::ResultKind::Done, out), 0) << host.err;
  EXPECT_EQ(host.calls, std::vector<std::string>{"destroy"});
  auto img = sys::DecodePNG(*sys::ReadFile(out), 4096);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 30);
  EXPECT_EQ(img->height, 20);

  // Without an output path the same result is an error. The message can be compared whole because
  // the first run added none.
  EXPECT_EQ(run(shotwin::ResultKind::Done, ""), 30);
  EXPECT_EQ(host.err, "没有 --out，图没地方写\n");

  host.err.clear();
  const std::string lost = dir.dir + "/missing/out.png";
  EXPECT_EQ(run(shotwin::ResultKind::Done, lost), 30);
  EXPECT_TRUE(host.err.starts_with("写图失败: ")) << host.err;
  EXPECT_FALSE(sys::Lstat(lost));
}

// The clipboard is offered both forms, the image at the selection's size and its PNG. Exit code 40
// says that the picture went somewhere other than the output file.
TEST_F(Finish, CopyHandsTheImageAndItsPNGToTheClipboard) {
  EXPECT_EQ(run(shotwin::ResultKind::Copy), 40) << host.err;
  EXPECT_EQ(host.calls, std::vector<std::string>{"copy 30x20"});
  // The escape ends before the P, which is no hex digit, so this is the PNG signature's first byte
  // followed by the letters PNG.
  EXPECT_TRUE(host.clipboardPNG.starts_with("\x89PNG"));

  host.clipboard = zum::Fail("打不开剪贴板（OpenClipboard 失败）");
  EXPECT_EQ(run(shotwin::ResultKind::Copy), 30);
  EXPECT_EQ(host.err, "复制到剪贴板失败: 打不开剪贴板（OpenClipboard 失败）\n");
}

TEST_F(Finish, SaveWritesTheChosenPathAndADismissedDialogCancels) {
  // Nothing is chosen yet, so the dialog is asked with the default name and the run ends as a
  // cancel.
  EXPECT_EQ(run(shotwin::ResultKind::Save), 10);
  EXPECT_EQ(host.calls, std::vector<std::string>{"dialog default.png"});

  host.chosen = dir.dir + "/saved.png";
  EXPECT_EQ(run(shotwin::ResultKind::Save), 40) << host.err;
  EXPECT_TRUE(sys::ReadFile(*host.chosen)->starts_with("\x89PNG"));

  host.chosen = dir.dir + "/missing/saved.png";
  EXPECT_EQ(run(shotwin::ResultKind::Save), 30);
  EXPECT_TRUE(host.err.starts_with("存盘失败: ")) << host.err;
}

TEST_F(Finish, PinWritesAFileAndStartsTheProgramAtTheCanvasOrigin) {
  EXPECT_EQ(run(shotwin::ResultKind::Pin), 40) << host.err;
  ASSERT_EQ(host.argv.size(), 5u);
  EXPECT_EQ(host.argv[0], "C:\\CorvaneShot.exe");
  EXPECT_EQ(host.argv[1], "--pin");
  // The folder is cleaned before comparing, since the joined path may spell it differently.
  EXPECT_EQ(sys::path::Dir(host.argv[2]), sys::path::Clean(dir.dir));
  EXPECT_TRUE(sys::path::Base(host.argv[2]).starts_with("corvane-pin-")) << host.argv[2];
  EXPECT_EQ(host.argv[3], "--at");
  EXPECT_EQ(host.argv[4], "-1920,0");
  auto img = sys::DecodePNG(*sys::ReadFile(host.argv[2]), 4096);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 30);
  EXPECT_TRUE(host.calls.empty()) << "the window lives on";

  // Two pins within one second keep both pictures.
  const std::string first = host.argv[2];
  EXPECT_EQ(run(shotwin::ResultKind::Pin), 40);
  // Within the same second the name gets a number, and across a second boundary the stamp differs,
  // so this holds either way.
  EXPECT_NE(host.argv[2], first);
  EXPECT_TRUE(sys::Lstat(first));

  struct Case {
    const char* name;
    std::function<void(FakeHost&)> set;
    std::string err;
  };
  // The cases follow the order of the hand-off: writing the file, finding the program, starting
  // it. The first is given as a prefix because the system's reason follows it.
  const Case cases[] = {
      {"no temp folder", [&](FakeHost& h) { h.tmp = dir.dir + "/missing"; }, "钉图落盘失败: "},
      {"no own path", [](FakeHost& h) { h.exe = zum::Fail("nope"); }, "找不到自己的路径: nope\n"},
      {"start fails", [](FakeHost& h) { h.started = zum::Fail("nope"); }, "起钉图进程失败: nope\n"},
  };
  for (const Case& c : cases) {
    // A new host drops the arguments and messages of the previous case. The scratch folder is set
    // again before the case applies its change, so that the case can replace it.
    host = FakeHost{};
    host.tmp = dir.dir;
    c.set(host);
    EXPECT_EQ(run(shotwin::ResultKind::Pin), 30) << c.name;
    EXPECT_TRUE(host.err.starts_with(c.err)) << c.name << ": " << host.err;
  }
}

TEST_F(Finish, CancelErrorAndAMissingImage) {
  EXPECT_EQ(run(shotwin::ResultKind::Cancel), 10);
  EXPECT_EQ(host.err, "");
  EXPECT_EQ(run(shotwin::ResultKind::Error), 30);
  EXPECT_EQ(host.err, "内核报错（导出失败）\n");

  host.err.clear();
  auto s = session();
  // Set after the session is built, since the session's own image needs memory too. The 30 × 20
  // export then exceeds 16, whether counted in pixels (600) or bytes (2400), and comes back null.
  shotwin::detail::SetAllocLimit(16);
  const int code = finish(*s, shotwin::ResultKind::Done, canvas, dir.dir + "/out.png", host);
  // Put back before the checks, so the limit does not reach into later tests.
  shotwin::detail::SetAllocLimit(0);
  EXPECT_EQ(code, 30);
  // finish sees only a null image, so a failed allocation gives the same message as an empty
  // selection.
  EXPECT_EQ(host.err, "没有可导出的图（选区为空？）\n");
  EXPECT_FALSE(sys::Lstat(dir.dir + "/out.png"));
}

}  // namespace
}  // namespace snipwell
