#pragma once
// The capture probe (--pw-probe) without the window system: its targets, the browser search,
// the magenta share of a capture, every printed line and the run from the output folder to the
// clean-up, driven through a host (the desktop in the program, fakes in the tests).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/snipwell/run.h"
#include "pkg/base/error.h"
#include "pkg/shotwin/image.h"

namespace snipwell {

struct probeTargetSpec {
  const char* name;
  const char* cls;    // window class waited for
  const char* title;  // window title waited for; empty = any
  int waitMs;
  bool keepProcess;  // the started process is not killed at clean-up
};

// Probed in this order.
inline constexpr probeTargetSpec kProbeTargets[] = {
    {"notepad", "Notepad", "", 8000, false},
    {"explorer", "CabinetWClass", "", 10000, true},
    {"chromium", "Chrome_WidgetWin_1", "", 15000, true},
    {"dialog32770", "#32770", "Corvane PW probe", 6000, true},
};
inline constexpr int kProbeTargetCount = 4;

// Tried in this order, each with kBrowserArgs.
inline constexpr const char* kBrowserCandidates[] = {
    "${ProgramFiles(x86)}\\Microsoft\\Edge\\Application\\msedge.exe",
    "${ProgramFiles}\\Microsoft\\Edge\\Application\\msedge.exe",
    "${ProgramFiles}\\Google\\Chrome\\Application\\chrome.exe",
    "${ProgramFiles(x86)}\\Google\\Chrome\\Application\\chrome.exe",
    "${LOCALAPPDATA}\\Google\\Chrome\\Application\\chrome.exe",
    "${ProgramFiles(x86)}\\360\\360se6\\Application\\360se.exe",
    "${ProgramFiles}\\360\\360Chrome\\Chrome\\Application\\360chrome.exe",
    "msedge.exe",
    "chrome.exe",
    "360se.exe",
    "360chrome.exe",
    "brave.exe",
};
inline constexpr const char* kBrowserArgs[] = {"--new-window", "about:blank"};

using envLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces every ${name} by its value (nothing when unset); a "${" without "}" stays as it is.
std::string expandEnvRefs(std::string_view s, const envLookup& lookup);

// A candidate with a folder (a drive letter, or a leading variable) is tried only when the file
// is there; a bare name is left to the search path. Tested before expansion.
bool needsExistence(std::string_view candidate);

struct browserEnv {
  envLookup lookup;
  std::function<bool(const std::string& path)> exists;
  // Starts one candidate; the caller keeps the process it started.
  std::function<zum::Status(const std::string& path, const std::vector<std::string>& args)> start;
};

// The first candidate that starts; else the error naming the number of start attempts and the
// last start error.
zum::Status startAnyBrowser(const browserEnv& env);

// Share of samples (about 96 columns and as many rows) that are the occluder's magenta; 0 for
// no image or an empty one.
double magentaRatio(const shotwin::Image* img);

// A target passes when the completion answered with an image that is not mostly the occluder.
bool probePassed(bool ok, bool hasImage, double pwMagenta, bool finalBlank);

// One target's result line.
struct probeReport {
  std::string label, name;
  std::string cls, title;  // the window's current class and title
  int left = 0, top = 0, width = 0, height = 0;
  bool reused = false;
  std::string method;
  bool ok = false;
  bool finalBlank = false, pwBlank = false;
  double pwInk = 0, ink = 0, pwMagenta = 0, screenMagenta = 0;
  std::string png;  // the completer's file name, also when nothing was written
  bool pass = false;
  int candidates = 0, probed = 0;
  uintptr_t finalHwnd = 0;
};

std::string probeLabel(int i, int n);
std::string probeLine(const probeReport& r);
std::string probeSkipLine(std::string_view label, std::string_view name, std::string_view reason);
std::string probeBadRectLine(std::string_view label, std::string_view name);
// kind: texts::kPWWarnPwPNG or texts::kPWWarnScreenPNG.
std::string probeWarnLine(const char* kind, std::string_view label, std::string_view name, std::string_view error);
std::string probeStillOpenLine(std::string_view name, uintptr_t hwnd);
// "pw-notepad.png", "screen-notepad.png".
std::string probeFileName(const char* prefix, std::string_view name);

zum::Error unknownTargetError(std::string_view name);
zum::Error noWindowError(std::string_view cls, std::string_view title);

// What the run does with each target (index into kProbeTargets).
class probeHost {
 public:
  virtual ~probeHost() = default;
  // Starts or finds the target's window; an error makes the target a skip.
  virtual zum::Status launch(int target) = 0;
  // Covers, completes, compares, writes and prints the result line; true when passed.
  virtual bool probe(int target, const std::string& label) = 0;
  virtual void cleanup(int target) = 0;
};

// The output folder, the start line, every target, the summary and the verdict, then the
// clean-up of all targets; exit 0 when all passed, else 30.
int runProbeTargets(const std::string& outDir, bool forceFallback, probeHost& host, const Streams& io);

}  // namespace snipwell
