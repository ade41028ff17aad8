/*
 * Checks the screenshot code from its small helpers up to a whole request. The plain tests feed
 * limits, PNG headers, sizes and texts straight to the functions, and the resize tests work on
 * real files in a scratch folder. The HandOff fixture runs a fake screenshot program, steered by
 * SHOTFAKE_* variables, which notes its arguments in a log; tests read that log to check the call
 * and to find the temporary folder that must be gone afterwards. The last test sends requests
 * through Service::Handle with a capture hook of its own.
 */
#include "pkg/relay/shot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/base/base64.h"
#include "pkg/relay/relay.h"
#include "pkg/relay/testing.h"
#include "pkg/relay/texts.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/png.h"
#include "pkg/sys/png_testing.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;
using relay::Clock;
using relay::Deadline;
using sys::testing::EnvGuard;
using sys::testing::ScratchDir;

// The time counts from this call, so it is called right where a run starts.
Deadline in(std::chrono::milliseconds d) { return {Clock::now() + d}; }

std::string solidRGB(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> pix(size_t(w) * h * 3);
  for (size_t i = 0; i < pix.size(); i += 3) pix[i] = r, pix[i + 1] = g, pix[i + 2] = b;
  return *sys::EncodePNG(pix.data(), w, h, 3, 1);
}

std::string writePNG(const std::string& dir, const std::string& name, const std::string& png) {
  std::string p = sys::path::Join(dir, name);
  EXPECT_TRUE(sys::WriteFileAtomic(p, png));
  return p;
}

// True only when the path is reported as not existing; another failure of Lstat does not count as
// gone.
bool gone(const std::string& path) {
  auto st = sys::Lstat(path);
  return !st && sys::IsNotExist(st.error());
}

TEST(ScreenshotRequest, ClampsTheLongestEdge) {
  const struct {
    int64_t in, want;
  } cases[] = {{0, 2048}, {-5, 2048}, {1, 256}, {100, 256}, {255, 256}, {256, 256}, {1000, 1000}, {2048, 2048}, {5000, 2048}};
  for (auto c : cases) EXPECT_EQ(relay::clampMaxEdge(c.in), c.want) << c.in;
}

TEST(ScreenshotRequest, TheDefaultDeadlineFollowsTheProgramPathAlone) {
  EnvGuard helper("ZUM_SHOT_HELPER");
  ASSERT_TRUE(sys::Unsetenv("ZUM_SHOT_HELPER"));  // nothing lies beside the test program
  EXPECT_EQ(relay::shotHelperPath(), "");
  EXPECT_EQ(relay::clampScreenshotTimeoutMs(0), 60000);
  // This program does not exist, yet the default below becomes 100000: a path that is not empty is
  // enough.
  ASSERT_TRUE(sys::Setenv("ZUM_SHOT_HELPER", "  /no/such/CorvaneShot \n"));
  EXPECT_EQ(relay::shotHelperPath(), "/no/such/CorvaneShot") << "trimmed, never checked";
  const struct {
    int64_t in, want;
  } cases[] = {{0, 100000}, {-1, 100000}, {1, 1}, {5000, 5000}, {600000, 600000}, {900000, 600000}};
  for (auto c : cases) EXPECT_EQ(relay::clampScreenshotTimeoutMs(c.in), c.want) << c.in;
  EXPECT_EQ(relay::defaultScreenshotTimeoutMsFor(""), 60000);
}

TEST(ScreenshotRequest, ShotProgramLiesBesideTheExecutable) {
  // The folder need not exist, as only the path is worked out.
  auto c = relay::shotHelperCandidatesFor(sys::path::Join("dir", "zum-desktop"));
  ASSERT_EQ(c.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(c[0], sys::path::Join("dir", "CorvaneShot.exe"));
#else
  EXPECT_EQ(c[0], sys::path::Join("dir", "CorvaneShot"));
#endif
}

TEST(PNGCheck, ReadsTheSizeFromTheHeaderOrSaysWhatIsWrong) {
  const std::string good = sys::testing::SolidPNG(101, 3, 1, 2, 3, 255);
  std::string zeroW = good, otherChunk = good;
  // Bytes 16 to 19 are the width and byte 12 begins the chunk type, so these copies differ from
  // the good file in one field. The expected "0x3" below means 0 wide by 3 high and is no
  // hexadecimal number.
  zeroW[16] = zeroW[17] = zeroW[18] = zeroW[19] = 0;
  otherChunk[12] = 'X';
  std::string big = good;
  // The bytes 80 00 00 01 make 2147483649, which would come out negative if it were read as a
  // signed 32-bit number.
  big[16] = char(0x80), big[17] = 0, big[18] = 0, big[19] = 1;
  const struct {
    const char* name;
    std::string data, err;
    int64_t w, h;
  } cases[] = {
      {"good", good, "", 101, 3},
      {"above 2^31 wide, unsigned", big, "", 2147483649, 3},
      {"23 bytes", good.substr(0, 23), "PNG 过短（23 字节）", 0, 0},
      {"empty", "", "PNG 过短（0 字节）", 0, 0},
      {"signature", "GIF89a" + good.substr(6), "不是 PNG（文件签名不符）", 0, 0},
      {"first chunk", otherChunk, "PNG 首个 chunk 不是 IHDR", 0, 0},
      {"zero width", zeroW, "PNG 尺寸非法: 0x3", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = relay::pngSize(c.data);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->first, c.w) << c.name;
      EXPECT_EQ(got->second, c.h) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.err) << c.name;
    }
  }
}

TEST(Resize, SidesRoundHalfToEvenAndNeverFallBelowOnePixel) {
  const struct {
    int64_t w, h, edge, ww, wh;
  } cases[] = {
      {4096, 1025, 2048, 2048, 512}, {4096, 1027, 2048, 2048, 514}, {1025, 4096, 2048, 512, 2048},
      {3840, 1080, 2048, 2048, 576}, {10000, 3, 2048, 2048, 1},     {3000, 2000, 256, 256, 171},
  };
  for (auto c : cases) {
    auto [w, h] = relay::resizedSize(c.w, c.h, c.edge);
    EXPECT_EQ(w, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wh) << c.w << "x" << c.h;
  }
}

TEST(Resize, ShrinksInPlaceKeepingColourAndWeighingAlpha) {
  ScratchDir tmp;
  // Left half opaque red, right half fully transparent green: the transparent colour must not
  // bleed into the red.
  const int w = 600, h = 200;
  std::vector<uint8_t> pix(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pix[(size_t(y) * w + x) * 4];
      // The hidden green is at full strength, so averaging the colours without their alpha would
      // show at once.
      if (x < w / 2) p[0] = 200, p[1] = 0, p[2] = 0, p[3] = 255;
      else p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;
    }
  auto path = writePNG(tmp.dir, "a.png", *sys::EncodePNG(pix.data(), w, h, 4, 1));
  ASSERT_TRUE(relay::resizePNG(path, 300));
  // The result is written beside the picture and renamed over it, so nothing may be left under the
  // temporary name.
  EXPECT_TRUE(gone(path + ".resized.png"));
  auto img = sys::DecodePNG(*sys::ReadFile(path), 1000);
  ASSERT_TRUE(img) << img.error().message;
  ASSERT_EQ(img->width, 300);
  ASSERT_EQ(img->height, 100);
  // Row 50, column 148, with the border at 150. At half size this pixel is centred on source
  // column 297 and the cubic filter reaches four columns to either side, so it does take in
  // transparent pixels from column 300 on. The bounds leave room for the filter's rounding and
  // overshoot.
  const uint8_t* edge = &img->pix[(50 * 300 + 148) * 4];  // just left of the border
  EXPECT_GE(edge[0], 190);
  EXPECT_LE(edge[1], 10) << "green from transparent pixels bled in";
  EXPECT_EQ(edge[3], 255);

  // resizePNG does not call pngSize, so here the decoder is what refuses the file, and its message
  // must still get the resize prefix.
  auto bad = writePNG(tmp.dir, "bad.png", "not a png at all, long enough to pass the size");
  auto st = relay::resizePNG(bad, 300);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("截图缩边失败: ")) << st.error().message;
}

TEST(FinalizeCapture, ResizesOnlyWhatExceedsTheEdge) {
  ScratchDir tmp;
  // 2048 / 3840 is 8/15, and 1080 * 8/15 is 576 exactly.
  auto wide = writePNG(tmp.dir, "wide.png", solidRGB(3840, 1080, 10, 120, 250));
  auto got = relay::finalizeCapture(wide, 2048);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Width, 2048);
  EXPECT_EQ(got->Height, 576);
  // The resize replaces the file, so the returned bytes must be the ones now on disk, not those
  // first read.
  EXPECT_EQ(got->PNG, *sys::ReadFile(wide));
  auto img = sys::DecodePNG(got->PNG, 4096);
  ASSERT_TRUE(img);
  // One colour throughout must survive the resampling unchanged.
  EXPECT_EQ(img->pix[0], 10);
  EXPECT_EQ(img->pix[1], 120);
  EXPECT_EQ(img->pix[2], 250);

  // The longer side equals the limit exactly, which does not count as exceeding it, so the bytes
  // must come back untouched.
  const std::string fits = solidRGB(2048, 1152, 1, 2, 3);
  auto same = relay::finalizeCapture(writePNG(tmp.dir, "fits.png", fits), 2048);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->PNG, fits);
  EXPECT_EQ(same->Height, 1152);

  auto missing = relay::finalizeCapture(sys::path::Join(tmp.dir, "none.png"), 2048);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("读取截图文件失败: ")) << missing.error().message;
  // The message has two parts: the prefix of finalizeCapture, then the reason from pngSize.
  auto junk = relay::finalizeCapture(writePNG(tmp.dir, "junk.png", "x"), 2048);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "截图文件不可用: PNG 过短（1 字节）");
}

TEST(TextHelpers, FirstLineTrimsCutsAtTheLineFeedAndAt300BytesOnACharacter) {
  const std::string han = "截";  // three bytes
  std::string longHan;
  for (int i = 0; i < 101; ++i) longHan += han;  // 303 bytes
  const struct {
    std::string in, want;
  } cases[] = {
      {"  hello \r\n second", "hello"},
      {"\n\n  x", "x"},
      {"", ""},
      {std::string(300, 'a'), std::string(300, 'a')},
      {std::string(301, 'a'), std::string(300, 'a') + "…"},
      {"a" + longHan, "a" + longHan.substr(0, 297) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::firstLine(c.in), c.want) << c.in.substr(0, 20);
}

// A double quote has no meaning inside a PowerShell string in single quotes, so it must stay
// single.
TEST(TextHelpers, EveryQuotePowerShellKnowsIsDoubled) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"C:\\plain", "C:\\plain"},
      {"O'Brien", "O''Brien"},
      {"O\u2018x\u2019y\u201Az\u201B", "O\u2018\u2018x\u2019\u2019y\u201A\u201Az\u201B\u201B"},
      {"\"double\" stays", "\"double\" stays"},
      {"''", "''''"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::psSingleQuote(c.in), c.want) << c.in;
}

TEST(TextHelpers, Base64InSlicesEqualsTheWholeEncoding) {
  // Nothing, less than a slice, one byte around the slice length, and three full slices with a
  // two-byte rest, where padding may appear only at the very end.
  for (size_t n : {0, 1, 49151, 49152, 49153, 3 * 49152 + 2}) {
    std::string data(n, '\0');
    // i * 7 alone repeats every 256 bytes, and a slice is a multiple of that, so all full slices
    // would look alike. i / 251 makes them differ, and a slice left out of place would be noticed.
    for (size_t i = 0; i < n; ++i) data[i] = char(i * 7 + i / 251);
    EXPECT_EQ(relay::base64Chunked(data), base64::Encode(data)) << n;
  }
}

TEST(ShotProgramArguments, NumbersAndTheCanvasAreWrittenPlainly) {
  const struct {
    double v;
    // 1e21 must be written out in digits, without an exponent.
    const char* want;
  } cases[] = {{1920, "1920"}, {-1080, "-1080"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e21, "1000000000000000000000"}, {0, "0"}};
  for (auto c : cases) EXPECT_EQ(relay::formatNum(c.v), c.want);
  std::vector<shotcap::FrozenShot> shots = {{-1920, 0, 3840, 1080, 1, "x"}};
  EXPECT_EQ(relay::formatRect(*relay::canvasUnion(shots)), "-1920,0,3840,1080");
  // The second screen spans 1920 to 3200 across and -200 to 824.5 down. Together that is -1920 to
  // 3200, 5120 wide, and -200 to 1080, 1280 high: the lower edge still comes from the first
  // screen.
  shots.push_back({1920, -200, 1280, 1024.5, 1, "y"});
  EXPECT_EQ(relay::formatRect(*relay::canvasUnion(shots)), "-1920,-200,5120,1280");
  EXPECT_FALSE(relay::canvasUnion({}));
}

// The hand-off against the stand-in program: what it is given and how its end is read.
class HandOff : public ::testing::Test {
 protected:
  ScratchDir tmp;
  EnvGuard argv{"SHOTFAKE_ARGV"}, copy{"SHOTFAKE_COPY"}, empty{"SHOTFAKE_EMPTY"}, err{"SHOTFAKE_STDERR"},
      code{"SHOTFAKE_EXIT"}, hang{"SHOTFAKE_HANG"};
  std::string log;
  // The steering variables are cleared first, so that values from outside do not change how the
  // fake behaves.
  void SetUp() override {
    log = sys::path::Join(tmp.dir, "argv.txt");
    for (auto* v : {"SHOTFAKE_COPY", "SHOTFAKE_EMPTY", "SHOTFAKE_STDERR", "SHOTFAKE_EXIT", "SHOTFAKE_HANG"})
      ASSERT_TRUE(sys::Unsetenv(v));
    ASSERT_TRUE(sys::Setenv("SHOTFAKE_ARGV", log));
  }
  // The defaults allow plenty of time and the usual edge, so a test names only what it is about.
  relay::CaptureOutcome run(std::vector<shotcap::FrozenShot> shots, Deadline d = in(120s), int64_t edge = 2048,
                            std::string program = relay::testing::Shotfake()) {
    return relay::runShotHelper(d, program, shots, edge);
  }
  // The screen starts left of the origin, and its size matches the 3840x1080 picture of the
  // outcome test.
  static std::vector<shotcap::FrozenShot> oneShot(std::string png) { return {{-1920, 0, 3840, 1080, 1, std::move(png)}}; }
  // The folder that the last run was given is gone.
  void expectFolderGone() {
    auto runs = relay::testing::ArgvRuns(log);
    ASSERT_FALSE(runs.empty()) << "the program never ran";
    // The log leaves out the program's name, so entry 1 is the path after "--out", inside the
    // temporary folder.
    ASSERT_GE(runs.back().size(), 2u);
    const std::string dir = sys::path::Dir(runs.back()[1]);
    EXPECT_TRUE(sys::path::Base(dir).starts_with("zum-shot-")) << dir;
    EXPECT_TRUE(gone(dir)) << dir;
  }
};

TEST_F(HandOff, PassesOutCanvasShotsAndModeInOrder) {
  // Exit code 10 means cancelled, so the run succeeds without an output picture. The images can
  // then be plain words, as they only need to be non-empty.
  ASSERT_TRUE(sys::Setenv("SHOTFAKE_EXIT", "10"));
  auto got = run({{-1920, 0, 1920, 1080, 1, "one"}, {0, 0, 2560, 1440.5, 1, "two"}});
  ASSERT_TRUE(got) << got.error().message;
  auto runs = relay::testing::ArgvRuns(log);
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0];
  // Two for the output, two for the canvas, two for each of the two shots and two for the mode.
  ASSERT_EQ(a.size(), 10u);
  const std::string dir = sys::path::Dir(a[1]);
  EXPECT_EQ(a[0], "--out");
  EXPECT_EQ(a[1], sys::path::Join(dir, "shot.png"));
  EXPECT_EQ(a[2], "--canvas");
  // From -1920 to 2560 is 4480 wide, and the taller second screen sets the height.
  EXPECT_EQ(a[3], "-1920,0,4480,1440.5");
  EXPECT_EQ(a[4], "--shot");
  EXPECT_EQ(a[5], "-1920,0,1920,1080=" + sys::path::Join(dir, "frozen-0.png"));
  EXPECT_EQ(a[6], "--shot");
  EXPECT_EQ(a[7], "0,0,2560,1440.5=" + sys::path::Join(dir, "frozen-1.png"));
  EXPECT_EQ(a[8], "--mode");
  EXPECT_EQ(a[9], "region");
  expectFolderGone();
}

TEST_F(HandOff, ExitCodesAndStandardErrorDecideTheOutcome) {
  const std::string frozen = solidRGB(3840, 1080, 40, 50, 60);
  const struct {
    const char* name;
    const char *code, *copy, *empty, *stderrText;
    const char* err;  // "" with cancelled false: a capture
    // Tells the two kinds of success apart: true expects an empty outcome, false a capture.
    bool cancelled;
  } cases[] = {
      {"done", "0", "frozen", "", "", "", false},
      {"cancelled", "10", "", "", "", "", true},
      {"finished in the program", "40", "", "", "", "", true},
      {"permission by code, no text", "20", "", "", "", "PERMISSION-HINT", false},
      {"permission by code", "20", "", "", "  denied here\nmore", "permission_denied: denied here", false},
      {"permission words beat exit 0", "0", "frozen", "", "Error: Permission DENIED by system", "permission_denied: Error: Permission DENIED by system", false},
      {"chinese phrase", "30", "", "", "没有权限截屏", "permission_denied: 没有权限截屏", false},
      {"empty output", "0", "", "1", "", "截图助手报了成功（退出码 0）却没写出图：助手没有留下任何错误说明", false},
      {"no output, a line", "0", "", "", "first\nsecond", "截图助手报了成功（退出码 0）却没写出图：first", false},
      {"other code", "30", "", "", "boom happened\n", "截图助手异常（退出码 30）：boom happened", false},
      {"other code, silent", "30", "", "", "", "截图助手异常（退出码 30）：exit status 30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four are set in each round, also when empty, so that a case does not inherit the one
    // before.
    ASSERT_TRUE(sys::Setenv("SHOTFAKE_EXIT", c.code));
    ASSERT_TRUE(sys::Setenv("SHOTFAKE_COPY", c.copy));
    ASSERT_TRUE(sys::Setenv("SHOTFAKE_EMPTY", c.empty));
    ASSERT_TRUE(sys::Setenv("SHOTFAKE_STDERR", c.stderrText));
    auto got = run(oneShot(frozen));
    std::string want = c.err;
    // With code 20 and nothing on standard error the message is the general hint, taken from the
    // texts so that its wording can change freely.
    if (want == "PERMISSION-HINT") want = "permission_denied: " + std::string(relay::texts::kPermissionHint);
    if (!want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, want);
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(!got->has_value(), c.cancelled);
      if (*got) {
        // The program gives back 3840x1080, so 2048 shows that the picture went through the resize
        // on its way out.
        EXPECT_EQ((*got)->Width, 2048) << "resized to the edge";
        EXPECT_EQ((*got)->Height, 576);
      }
    }
    expectFolderGone();
  }
}

TEST_F(HandOff, AProgramThatCannotStartOrOutlivesTheDeadline) {
  // A path that cannot be started must appear in the message, so that a wrong setting can be
  // recognised.
  auto missing = run(oneShot("png"), in(60s), 2048, sys::path::Join(tmp.dir, "no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("截图助手起不来（" + sys::path::Join(tmp.dir, "no-such-program") + "）："))
      << missing.error().message;

  ASSERT_TRUE(sys::Setenv("SHOTFAKE_HANG", "1"));
  const auto start = Clock::now();
  // Long enough for the stand-in to start and note its arguments on a busy machine (a Wine start
  // can take seconds), so that the folder it was given can be checked afterwards.
  auto late = run(oneShot("png"), in(20s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "截图超时：等待窗口内没完成框选（context deadline exceeded）");
  // Far above the 20 seconds allowed, so a slow machine does not fail the test while a program
  // left running does.
  EXPECT_LT(Clock::now() - start, 300s) << "the program was not killed at the deadline";
  expectFolderGone();
}

TEST_F(HandOff, ShotsMustHoldAnImage) {
  auto none = run({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "抓屏失败：没有拿到任何显示器的画面");
  // The first shot is good and the second empty. The message counts from one, hence the 2, and a
  // single empty image refuses the whole set.
  auto blank = run({{0, 0, 10, 10, 1, "png"}, {10, 0, 10, 10, 1, ""}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "抓屏失败：第 2 块显示器的画面是空的（不送黑图，也不当成取消）");
  // No arguments were logged, so the images are checked before the program is started.
  EXPECT_TRUE(relay::testing::ArgvRuns(log).empty()) << "the program ran without its images";
}

TEST_F(HandOff, TheRequestRepliesThroughTheHook) {
  EnvGuard helper("ZUM_SHOT_HELPER");
  ASSERT_TRUE(sys::Setenv("ZUM_SHOT_HELPER", relay::testing::Shotfake()));
  const std::string frozen = solidRGB(300, 200, 9, 0, 0);
  int calls = 0;
  relay::ScreenCaptureFunc capture = [&]() -> zum::Result<std::vector<shotcap::FrozenShot>> {
    ++calls;
    return std::vector<shotcap::FrozenShot>{{0, 0, 300, 200, 1, frozen}};
  };
  // The hook reads the local variable at each call, so giving capture a new function later changes
  // the behaviour of this same service.
  relay::Service ops(relay::Deps{.capture = [&] { return capture(); }});
  ASSERT_TRUE(sys::Setenv("SHOTFAKE_COPY", "frozen"));
  auto r = ops.Handle("screenshot", "");
  ASSERT_TRUE(r) << r.error().message;
  auto j = nlohmann::ordered_json::parse(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // An ordered parse keeps the keys as they were written, so this pins their order as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "media_type", "image_b64", "width", "height", "bytes"}));
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["media_type"], "image/png");
  EXPECT_EQ(j["width"], 300);
  EXPECT_EQ(j["height"], 200);
  EXPECT_EQ(j["bytes"], frozen.size());
  // 300x200 is below the edge, so the decoded picture must equal the frozen one byte for byte.
  EXPECT_EQ(*base64::Decode(j["image_b64"].get<std::string>()), frozen);

  ASSERT_TRUE(sys::Setenv("SHOTFAKE_EXIT", "10"));
  // Both values are accepted: 100 is raised to the smallest edge, and 0 stands for the default
  // time.
  auto c = ops.Handle("screenshot", R"({"max_edge": 100, "timeout_ms": 0})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, R"({"ok":false,"cancelled":true})");

  // The program is still set, so a failing hook must end the request with this error rather than
  // lead to the legacy road.
  capture = []() -> zum::Result<std::vector<shotcap::FrozenShot>> { return zum::Fail("no desktop"); };
  auto failed = ops.Handle("screenshot", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "抓屏失败：no desktop");
  // A value of the wrong type is refused while the request is read, before anything is captured.
  auto bad = ops.Handle("screenshot", "{\"max_edge\": \"big\"}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("screenshot 参数错误: ")) << bad.error().message;
  // The successful and the cancelled request; the hook put in afterwards does not count.
  EXPECT_EQ(calls, 2);
}

}  // namespace
