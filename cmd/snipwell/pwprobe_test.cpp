/*
 * Checks browser lookup and start, the magenta measurement, the pass rule, the printed lines and
 * the run over the four targets, with no real window or process. FakeStarter replaces the
 * environment, the file lookup and the process start, and logs what startAnyBrowser asks of it.
 * FakeHost replaces launching, probing and cleaning up, and logs those calls together with the
 * printed lines. The logs are compared as ordered lists, so a changed order fails as surely as a
 * changed text.
 */
#include "cmd/snipwell/pwprobe.h"

#include <gtest/gtest.h>

#include <map>

#include "cmd/snipwell/captured_test.h"
#include "cmd/snipwell/texts.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

using testutil::Captured;

// The lambda keeps its own copy of the map, so the lookup stays usable after the caller's map is
// gone. A variable set to the empty string is found and returned as such; only an absent one gives
// nullopt.
envLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A name runs to its closing brace and may hold parentheses. "${EMPTY}${A}/${A}" becomes nothing,
// then "x", then "/x". A "$A" without braces and a "${" that is not closed stay as they were
// written, even after an earlier reference on the same line has been expanded.
TEST(ProbeBrowser, ExpandsBraceReferencesOnly) {
  auto env = envOf({{"ProgramFiles(x86)", "C:\\PF86"}, {"A", "x"}, {"EMPTY", ""}});
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"${ProgramFiles(x86)}\\Edge\\msedge.exe", "C:\\PF86\\Edge\\msedge.exe"},
      {"${LOCALAPPDATA}\\chrome.exe", "\\chrome.exe"},  // unset: nothing
      {"${EMPTY}${A}/${A}", "x/x"},
      {"$A\\chrome.exe", "$A\\chrome.exe"},
      {"${A", "${A"},
      {"pre${A}post${", "prexpost${"},
      {"chrome.exe", "chrome.exe"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(expandEnvRefs(c.in, env), c.want) << c.in;
}

// A backslash alone does not ask for the check: the server path needs none, while the drive path
// and the lone "$" do. The paths are given unexpanded, with their "${...}" still in place.
TEST(ProbeBrowser, OnlyCandidatesWithAFolderMustExist) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"${ProgramFiles}\\Google\\Chrome\\Application\\chrome.exe", true},
      {"C:\\Browsers\\chrome.exe", true},
      {"$", true},
      {"chrome.exe", false},
      {"\\\\server\\chrome.exe", false},
      {"x", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(needsExistence(c.in), c.want) << c.in;
}

// Stands in for the system when browsers are started. A path is present when it is a key of the
// map, whatever bool is stored with it. While starts is left empty, starting a named program
// fails.
struct FakeStarter {
  std::vector<std::string> existsAsked, started;
  std::vector<std::vector<std::string>> args;
  std::map<std::string, bool> present;  // path → exists
  std::string starts;                   // the one path that starts; others fail
  // Both lambdas hold this, so the fake must stay in place and outlive the returned environment.
  browserEnv env(std::map<std::string, std::string> vars) {
    return {envOf(std::move(vars)),
            [this](const std::string& p) {
              existsAsked.push_back(p);
              return present.contains(p);
            },
            [this](const std::string& p, const std::vector<std::string>& a) -> zum::Status {
              started.push_back(p);
              args.push_back(a);
              if (p == starts) return zum::Ok();
              // The path is part of the message so that a test can tell which of several failures
              // was kept.
              return zum::Fail("exec: " + p + " not found");
            }};
  }
};

// No path is present and nothing starts, so the search runs through its whole list and must end
// with the error of the last attempt, the one for brave.exe.
TEST(ProbeBrowser, WithoutAnyBrowserEveryBareNameIsTriedAndTheLastErrorReported) {
  FakeStarter f;
  auto r = startAnyBrowser(f.env({{"ProgramFiles", "C:\\Program Files"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "这台机器上找不到 Chromium 系浏览器（试了 5 个候选）: exec: brave.exe not found");
  // These five starts are the 5 candidates the message counts; the seven folder paths that were
  // not found are left out of that number.
  EXPECT_EQ(f.started, (std::vector<std::string>{"msedge.exe", "chrome.exe", "360se.exe", "360chrome.exe", "brave.exe"}));
  // Each attempt gets the same arguments, so a browser that is already running is also asked for a
  // new window.
  for (auto& a : f.args) EXPECT_EQ(a, (std::vector<std::string>{"--new-window", "about:blank"}));
  // The seven folder candidates are looked for, expanded, and never started; bare names are not looked for.
  ASSERT_EQ(f.existsAsked.size(), 7u);
  // The variable of this candidate is unset and expands to nothing, which leaves a path beginning
  // with a backslash. It is looked for all the same.
  EXPECT_EQ(f.existsAsked[0], "\\Microsoft\\Edge\\Application\\msedge.exe");
  EXPECT_EQ(f.existsAsked[1], "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe");
}

// Being present is not enough to win. In the second case edge is found but fails to start, so the
// search goes on to chrome; in the third, msedge.exe fails before chrome.exe starts.
TEST(ProbeBrowser, TheFirstCandidateThatStartsWins) {
  const std::string chrome = "C:\\PF\\Google\\Chrome\\Application\\chrome.exe";
  const std::string edge = "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe";
  struct Case {
    const char* name;
    std::vector<std::string> present;
    std::string starts;
    std::vector<std::string> started;
  };
  const Case cases[] = {
      {"an installed edge", {edge, chrome}, edge, {edge}},
      {"installed edge fails, chrome starts", {edge, chrome}, chrome, {edge, chrome}},
      {"none installed, a bare name starts", {}, "chrome.exe", {"msedge.exe", "chrome.exe"}},
  };
  for (const Case& c : cases) {
    FakeStarter f;
    for (auto& p : c.present) f.present[p] = true;
    f.starts = c.starts;
    EXPECT_TRUE(startAnyBrowser(f.env({{"ProgramFiles", "C:\\PF"}}))) << c.name;
    // The list ends with the winner, which shows that nothing is started after a success.
    EXPECT_EQ(f.started, c.started) << c.name;
  }
}

// Makes an opaque image of one colour. Pixels are addressed through Offset, so the fill does not
// assume that rows follow each other without padding.
shotwin::Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  auto img = shotwin::Image::New(shotwin::PixelFormat::RGBA, w, h);
  EXPECT_TRUE(img);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img->Pix.data() + img->Offset(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return std::move(*img);
}

// Recolours one column over the full height and leaves alpha as it was; x must lie inside the
// image.
void paintColumn(shotwin::Image& img, int x, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = 0; y < img.Height(); ++y) {
    uint8_t* p = img.Pix.data() + img.Offset(x, y);
    p[0] = r, p[1] = g, p[2] = b;
  }
}

// Red and blue must be above 200 and green below 60: 201,59,201 counts, while a single channel at
// 200 or 60 rules the colour out. A null or empty image has no samples and gives 0.
TEST(ProbeMagenta, SharesOfTheOccludersColour) {
  EXPECT_EQ(magentaRatio(nullptr), 0);
  shotwin::Image empty;
  EXPECT_EQ(magentaRatio(&empty), 0);
  struct {
    const char* name;
    uint8_t r, g, b;
    double want;
  } colours[] = {
      {"magenta", 255, 0, 255, 1},     {"at the limits", 201, 59, 201, 1}, {"green 60", 255, 60, 255, 0},
      {"red 200", 200, 0, 255, 0},     {"blue 200", 255, 0, 200, 0},      {"white", 255, 255, 255, 0},
  };
  // With one colour per image the share is exactly 0 or 1, so the doubles can be compared with
  // EXPECT_EQ.
  for (auto& c : colours) {
    auto img = solid(40, 30, c.r, c.g, c.b);
    EXPECT_EQ(magentaRatio(&img), c.want) << c.name;
  }
}

TEST(ProbeMagenta, SamplesEveryStepFromTheTopLeftCorner) {
  // 192 wide: step 2, so 96 columns of 50 rows.
  auto img = solid(192, 100, 255, 255, 255);
  paintColumn(img, 1, 255, 0, 255);
  EXPECT_EQ(magentaRatio(&img), 0) << "an odd column is not sampled";
  paintColumn(img, 0, 255, 0, 255);
  // Column 0 gives 50 of the 4800 samples, which is 1/96. Column 1 is still magenta but adds
  // nothing.
  EXPECT_DOUBLE_EQ(magentaRatio(&img), 1.0 / 96);
  // Columns 0 to 95 hold 48 of the 96 sampled columns, hence 0.5.
  for (int x = 0; x < 96; ++x) paintColumn(img, x, 255, 0, 255);
  EXPECT_DOUBLE_EQ(magentaRatio(&img), 0.5);
}

// The magenta share must stay below one half: 0.499 passes and 0.5 does not. Each failing row
// differs from the first row in one input, so every condition is shown to be enough to fail on its
// own.
TEST(ProbeResult, PassNeedsAnImageThatIsNotTheOccluder) {
  struct {
    bool ok, image;
    double pwMagenta;
    bool finalBlank, want;
  } cases[] = {
      {true, true, 0.0, false, true},   {true, true, 0.499, false, true}, {true, true, 0.5, false, false},
      {false, true, 0.0, false, false}, {true, false, 0.0, false, false}, {true, true, 0.0, true, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(probePassed(c.ok, c.image, c.pwMagenta, c.finalBlank), c.want)
        << c.ok << c.image << c.pwMagenta << c.finalBlank;
}

TEST(ProbeLines, EveryLineAsPrinted) {
  probeReport r;
  r.label = probeLabel(1, 4);
  r.name = "notepad";
  r.cls = "Notepad";
  r.title = "无标题 - 记事本";
  r.left = -8, r.top = 20, r.width = 640, r.height = 480;
  r.reused = true;
  r.method = "raise";
  r.ok = true;
  r.pwBlank = true;
  // Shares are printed with three decimals, so 0.12345 becomes 0.123, and 0.9996 below becomes
  // 1.000 although it is not a full share.
  r.ink = 0.12345;
  r.pwMagenta = 0;
  r.screenMagenta = 0.9996;
  r.png = probeFileName(texts::kPWPngPrefix, "notepad");
  r.pass = true;
  r.candidates = 2, r.probed = 1, r.finalHwnd = 0x1004a;
  EXPECT_EQ(probeLine(r),
            "[1/4] notepad class=\"Notepad\" title=\"\\u65e0\\u6807\\u9898 - \\u8bb0\\u4e8b\\u672c\" "
            "rect=-8,20,640,480 reused=1 method=raise ok=true final_blank=false pw_blank=true pw_ink=0.000 "
            "ink=0.123 pw_magenta=0.000 screen_magenta=1.000 png=pw-notepad.png pass=true cand=2 probed=1 "
            "final_hwnd=0x1004a\n");
  // An empty method still prints its key, so the fields keep their number and order, and a window
  // handle of 0 prints as 0x0.
  r.reused = false, r.method = "", r.ok = false, r.pass = false, r.finalHwnd = 0;
  EXPECT_NE(probeLine(r).find(" reused=0 method= ok=false "), std::string::npos) << probeLine(r);
  EXPECT_TRUE(probeLine(r).ends_with(" pass=false cand=2 probed=1 final_hwnd=0x0\n")) << probeLine(r);

  // Reasons in the SKIP and warn= lines are quoted and escaped, inner quotes included. The
  // still-open line and the error messages keep their Chinese text as it is.
  struct {
    std::string got, want;
  } lines[] = {
      {probeSkipLine("3/4", "chromium", "这台机器上找不到 Chromium 系浏览器（试了 5 个候选）: <nil>"),
       "[3/4] chromium SKIP reason=\"\\u8fd9\\u53f0\\u673a\\u5668\\u4e0a\\u627e\\u4e0d\\u5230 Chromium "
       "\\u7cfb\\u6d4f\\u89c8\\u5668\\uff08\\u8bd5\\u4e86 5 \\u4e2a\\u5019\\u9009\\uff09: <nil>\"\n"},
      {probeBadRectLine("2/4", "explorer"), "[2/4] explorer FAIL reason=bad_rect\n"},
      {probeWarnLine(texts::kPWWarnPwPNG, "1/4", "notepad", "拒绝 \"x\""),
       "[1/4] notepad warn=write_pw_png_failed \"\\u62d2\\u7edd \\\"x\\\"\"\n"},
      {probeWarnLine(texts::kPWWarnScreenPNG, "4/4", "dialog32770", "disk full"),
       "[4/4] dialog32770 warn=write_screen_png_failed \"disk full\"\n"},
      {probeStillOpenLine("explorer", 0x2003c), "pw-probe warn: 窗口还开着（name=explorer hwnd=0x2003c）——请人工确认\n"},
      {probeFileName(texts::kPWScreenPrefix, "dialog32770"), "screen-dialog32770.png"},
      {unknownTargetError("paint").message, "未知目标 paint"},
      {noWindowError("#32770", "Corvane PW probe").message, "等不到窗口（class=#32770 title=\"Corvane PW probe\"）"},
      {noWindowError("Notepad", "").message, "等不到窗口（class=Notepad title=\"\"）"},
  };
  for (auto& l : lines) EXPECT_EQ(l.got, l.want);
}

// Records every call and every printed line in one list, so that the order shows.
struct FakeHost : probeHost {
  std::vector<std::string> events;
  std::vector<std::string> outcome;  // per target: "pass", "fail" or a skip reason
  // "pass" and "fail" both mean that the launch worked and differ only in what probe returns
  // later. Other text becomes the launch error and so the skip reason. outcome needs an entry for
  // every target before the run.
  zum::Status launch(int t) override {
    events.push_back("launch " + std::to_string(t));
    if (outcome[t] == "pass" || outcome[t] == "fail") return zum::Ok();
    return zum::Fail(outcome[t]);
  }
  bool probe(int t, const std::string& label) override {
    events.push_back("probe " + std::to_string(t) + " " + label);
    return outcome[t] == "pass";
  }
  void cleanup(int t) override { events.push_back("cleanup " + std::to_string(t)); }
};

// One skip or one failure is enough for NOT_ALL_PASS and exit 30, and neither stops the targets
// that follow.
TEST(ProbeRun, EachTargetThenSummaryAndVerdictThenCleanUp) {
  sys::testing::ScratchDir tmp{"pwprobe"};
  ASSERT_FALSE(tmp.dir.empty());
  struct Case {
    const char* name;
    std::vector<std::string> outcome;
    std::string skipLine, summary, verdict;
    int exit;
  };
  const Case cases[] = {
      {"all pass", {"pass", "pass", "pass", "pass"}, "", "pass=4 fail=0 skip=0", "ALL_PASS", 0},
      {"no browser",
       {"pass", "pass", "没有浏览器", "pass"},
       "[3/4] chromium SKIP reason=\"\\u6ca1\\u6709\\u6d4f\\u89c8\\u5668\"\n",
       "pass=3 fail=0 skip=1",
       "NOT_ALL_PASS",
       30},
      {"one fail", {"pass", "fail", "pass", "pass"}, "", "pass=3 fail=1 skip=0", "NOT_ALL_PASS", 30},
      {"nothing", {"a", "b", "c", "d"}, "[1/4] notepad SKIP reason=\"a\"\n", "pass=0 fail=0 skip=4", "NOT_ALL_PASS",
       30},
  };
  for (const Case& c : cases) {
    // Two levels below the scratch folder, and neither exists yet.
    const std::string out = tmp.dir + "/" + c.name + "/deeper";
    FakeHost host;
    host.outcome = c.outcome;
    Captured cap;
    // Printed text goes into the host's event list as well, which puts lines and host calls in one
    // sequence.
    cap.io.out = [&](std::string_view s) {
      cap.out += s;
      host.events.push_back(std::string(s));
    };
    EXPECT_EQ(runProbeTargets(out, true, host, cap.io), c.exit) << c.name;
    EXPECT_EQ(cap.err, "") << c.name;
    EXPECT_TRUE(sys::Stat(out)) << c.name << ": the output folder is made with its parents";
    std::vector<std::string> want = {"pw-probe start out=" + out + " force_fallback=true\n"};
    for (int t = 0; t < 4; ++t) {
      // Targets are indexed from 0 but labelled from 1: index 2 is "3/4".
      const std::string label = std::to_string(t + 1) + "/4";
      want.push_back("launch " + std::to_string(t));
      if (c.outcome[t] == "pass" || c.outcome[t] == "fail")
        want.push_back("probe " + std::to_string(t) + " " + label);
      else
        want.push_back(probeSkipLine(label, kProbeTargets[t].name, c.outcome[t]));
    }
    want.push_back("pw-probe summary targets=4 " + c.summary + " out=" + out + "\n");
    want.push_back("pw-probe verdict=" + c.verdict + "\n");
    // Cleaning up comes after the verdict and covers the targets whose launch failed too.
    for (int t = 0; t < 4; ++t) want.push_back("cleanup " + std::to_string(t));
    EXPECT_EQ(host.events, want) << c.name;
    // The expected list above builds its skip lines with probeSkipLine itself, so this compares
    // with a text written out by hand.
    EXPECT_NE(cap.out.find(c.skipLine), std::string::npos) << c.name << ": " << cap.out;
  }
}

TEST(ProbeRun, AnOutputFolderThatCannotBeMadeStopsBeforeAnyTarget) {
  sys::testing::ScratchDir tmp{"pwprobe"};
  ASSERT_FALSE(tmp.dir.empty());
  // A plain file stands where the parent folder would have to be, so the folder below it cannot be
  // made.
  const std::string file = tmp.dir + "/file";
  ASSERT_TRUE(sys::WriteFileAtomic(file, "x"));
  FakeHost host;
  host.outcome = {"pass", "pass", "pass", "pass"};
  Captured cap;
  EXPECT_EQ(runProbeTargets(file + "/out", false, host, cap.io), 30);
  EXPECT_TRUE(cap.err.starts_with("CorvaneShot: 建不了输出目录 " + file + "/out: ")) << cap.err;
  // The first line break is also the last character: the error is exactly one line.
  EXPECT_EQ(cap.err.find('\n'), cap.err.size() - 1) << cap.err;
  EXPECT_EQ(cap.out, "");
  EXPECT_TRUE(host.events.empty());
}

}  // namespace
}  // namespace snipwell
