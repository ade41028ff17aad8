// --pw-probe: opens real target windows, covers each with a magenta window, runs the window
// completer on it and compares the result with a plain screen copy.
#include "cmd/snipwell/pwprobe.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/completer.h"
#include "cmd/snipwell/win32/overlay.h"
#include "cmd/snipwell/win32/picker.h"
#include "cmd/snipwell/win32/pwprobe.h"
#include "cmd/snipwell/win32/winops.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/lookpath.h"
#include "pkg/sys/path.h"
#include "pkg/sys/process.h"
#include "pkg/sys/win32/dpi.h"
#include "pkg/sys/win32/wide.h"

namespace snipwell {
namespace {

constexpr DWORD kPollMs = 120;
constexpr DWORD kOccluderSettleMs = 150;
constexpr DWORD kCloseWaitMs = 400;
constexpr DWORD kKillWaitMs = 300;
// Bounds the cover's pixel buffer: 8000 by 8000 at 4 bytes each is 256,000,000 bytes, which still
// fits an int.
constexpr int kMaxOccluderSide = 8000;
constexpr uint64_t kDialogStopMs = 10000;
constexpr const wchar_t* kOccluderClassW = L"CorvaneShotProbeOccluder";

using windowSet = std::unordered_set<HWND>;

// Nothing for a window that is gone or has no area, so callers need only one test.
std::optional<winRect> windowRectOf(HWND w) {
  RECT r{};
  if (!GetWindowRect(w, &r)) return std::nullopt;
  winRect out{r.left, r.top, r.right, r.bottom};
  if (out.empty()) return std::nullopt;
  return out;
}

// Stops early when the queue is empty or a quit message comes; n keeps a steady stream of messages
// from holding the caller.
void pumpMessages(int n) {
  for (int i = 0; i < n; ++i)
    if (pumpMessage() != pumped::Dispatched) return;
}

// The own message box runs on a thread of its own; stop ends it when the clean-up did not.
class ownDialog {
 public:
  ~ownDialog() { stop(); }

  void start() {
    if (started_) return;
    started_ = true;
    auto spawned = tasks_.Spawn([this] {
      // Stored before the box opens, since MessageBoxW blocks this thread and stop needs the id to
      // reach it.
      tid_ = GetCurrentThreadId();
      auto textW = sys::win32::Widen(texts::kPWDialogText), captionW = sys::win32::Widen(texts::kPWDialogCaption);
      MessageBoxW(nullptr, textW.c_str(), captionW.c_str(), MB_OK);
      done_ = true;
    });
    // Without a thread there is no box to end, so stop need not post or poll.
    if (!spawned) done_ = true;
  }

  // A message box's own loop ends on the quit message.
  void stop() {
    if (!started_) return;
    const uint64_t deadline = tickNow() + kDialogStopMs;
    // Posts again every 50 ms, because tid_ is 0 until the thread runs and a post fails while the
    // thread has no message queue; a single message could be lost.
    while (!done_ && tickNow() < deadline) {
      if (DWORD t = tid_) PostThreadMessageW(t, WM_QUIT, 0, 0);
      Sleep(50);
    }
    // The task writes to members of this object, so it has to end before they are destroyed.
    tasks_.Wait();
  }

 private:
  bool started_ = false;
  std::atomic<DWORD> tid_{0};
  std::atomic<bool> done_{false};
  zum::TaskGroup tasks_;
};

// The magenta cover over a target; destroyed with this object.
struct occluder {
  HWND hwnd = nullptr;
  ~occluder() {
    if (hwnd) DestroyWindow(hwnd);
  }
};

// One target on its way through the probe: launching fills window and process, probeOne reads
// them, and cleanup closes both. process stays null for the program's own message box.
struct probeTarget {
  const probeTargetSpec* spec = nullptr;
  HWND window = nullptr;
  std::unique_ptr<sys::Process> process;
  bool reused = false;

  void reuseIfAny();
  void cleanup(const Streams& io);
};

}  // namespace

windowSet snapshotWindows() {
  windowSet s;
  forEachTopWindow([&](HWND w) {
    s.insert(w);
    return true;
  });
  return s;
}

// Answers the first match in z-order. A null snapshot excludes nothing, and an empty cls or title
// matches any window, so at least one of them should narrow the search.
HWND scanWindows(const windowSet* snapshot, const std::string& cls, const std::string& title) {
  HWND found = nullptr;
  forEachTopWindow([&](HWND w) {
    if (snapshot && snapshot->contains(w)) return true;
    if (!IsWindowVisible(w)) return true;
    if (!cls.empty() && winClassName(w) != cls) return true;
    if (!title.empty() && winTitle(w) != title) return true;
    if (!windowRectOf(w)) return true;
    found = w;
    return false;
  });
  return found;
}

// Looks at least once, even with ms at 0, and handles the program's own messages between looks.
// With ms at 300 it looks at about 0, 120, 240 and 360 ms, then gives up with null.
HWND waitForNewWindow(const windowSet* snapshot, const std::string& cls, const std::string& title, int ms) {
  const uint64_t deadline = tickNow() + uint64_t(ms);
  for (;;) {
    pumpMessages(64);
    HWND w = scanWindows(snapshot, cls, title);
    if (w || tickNow() >= deadline) return w;
    Sleep(kPollMs);
  }
}

// The process handle is kept until the clean-up (closed then, the process left running unless
// it is killed); Windows has no zombie to reap, so no task waits for the process.
zum::Result<std::unique_ptr<sys::Process>> startProcess(const std::string& path, const std::vector<std::string>& args) {
  auto found = sys::LookPath(path);
  if (!found) return std::unexpected(found.error());
  sys::ProcessSpec spec;
  spec.argv.push_back(*found);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return sys::Process::Start(spec);
}

HWND createProbeOccluder(int left, int top, int right, int bottom) {
  // Subtracted in 64 bits, because int could overflow: 2,000,000,000 minus -2,000,000,000 is
  // 4,000,000,000, which the side limit then refuses.
  const int64_t w = int64_t(right) - left, h = int64_t(bottom) - top;
  if (w < 1 || h < 1 || w > kMaxOccluderSide || h > kMaxOccluderSide) return nullptr;
  registerWindowClass(kOccluderClassW, wndProc, 0);
  // The no-activate style, like SW_SHOWNOACTIVATE below, leaves the foreground to the target. The
  // null creation parameter means there is no overlay behind this window, so wndProc handles its
  // messages by default.
  HWND hwnd = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kOccluderClassW, L"",
                              WS_POPUP, left, top, int(w), int(h), nullptr, nullptr, GetModuleHandleW(nullptr),
                              nullptr);
  if (!hwnd) return nullptr;
  shotwin::Frame f;
  f.W = int(w), f.H = int(h), f.Stride = int(w) * 4;
  // If the buffer cannot be had, the window is still created and returned, only without its
  // magenta pixels.
  if (auto pix = shotwin::Bytes::Alloc(size_t(f.Stride) * size_t(f.H))) {
    f.Pix = std::move(*pix);
    for (size_t i = 0; i < f.Pix.size(); i += 4) {
      f.Pix[i] = 255, f.Pix[i + 1] = 0, f.Pix[i + 2] = 255, f.Pix[i + 3] = 255;  // B, G, R, A
    }
    // The surface can go at the end of this block, since a layered window keeps the last picture
    // it was given.
    layeredSurface surface;
    surface.make(f.W, f.H);
    surface.put(hwnd, f, left, top);
  }
  ShowWindow(hwnd, SW_SHOWNOACTIVATE);
  assertTopmost(hwnd);
  return hwnd;
}

std::optional<shotwin::Image> screenCaptureRect(int left, int top, int right, int bottom) {
  const int64_t w = int64_t(right) - left, h = int64_t(bottom) - top;
  if (w < 1 || h < 1 || w > kMaxCaptureSide || h > kMaxCaptureSide) return std::nullopt;
  HDC screen = GetDC(nullptr);
  if (!screen) return std::nullopt;
  std::optional<shotwin::Image> out;
  if (auto dib = newDib(int(w), int(h))) {
    if (BitBlt(dib->memDC, 0, 0, int(w), int(h), screen, left, top, SRCCOPY)) {
      // GDI may still hold the copy in its batch; the bitmap's memory may be read only after the
      // flush.
      GdiFlush();
      out = dib->image();
    }
    dib->free();
  }
  ReleaseDC(nullptr, screen);
  return out;
}

namespace {

void probeTarget::reuseIfAny() {
  // Without a class name the scan would accept any visible window, so such a target is never
  // reused.
  if (window || !*spec->cls) return;
  if (HWND w = scanWindows(nullptr, spec->cls, "")) {
    window = w;
    reused = true;
  }
}

// Asks the window to close and gives it time before anything harsher. The process is killed only
// if the window survived and the spec allows it; a window that stands even then is reported, not
// treated as an error.
void probeTarget::cleanup(const Streams& io) {
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  Sleep(kCloseWaitMs);
  if (window && IsWindow(window)) {
    if (process && !spec->keepProcess) {
      (void)process->Kill();
      Sleep(kKillWaitMs);
    }
    if (IsWindow(window)) io.out(probeStillOpenLine(spec->name, uintptr_t(window)));
  }
  process.reset();
}

zum::Status launchProbeTarget(probeTarget& t, ownDialog& dialog) {
  // Taken before anything is started, or the new window could already be in it and would never be
  // found.
  const windowSet snapshot = snapshotWindows();
  const std::string name = t.spec->name;
  auto started = [&](zum::Result<std::unique_ptr<sys::Process>> p) -> zum::Status {
    if (!p) return std::unexpected(p.error());
    t.process = std::move(*p);
    return zum::Ok();
  };
  zum::Status launched;
  if (name == "notepad") {
    launched = started(startProcess("notepad.exe", {}));
  } else if (name == "explorer") {
    std::string profile = sys::Getenv("USERPROFILE");
    launched = started(startProcess("explorer.exe", {profile.empty() ? "C:\\" : profile}));
  } else if (name == "chromium") {
    // The starter goes through started, so the process of the browser that does start ends up in
    // t.
    launched = startAnyBrowser({sys::LookupEnv, [](const std::string& p) { return bool(sys::Stat(p)); },
                                [&](const std::string& p, const std::vector<std::string>& a) {
                                  return started(startProcess(p, a));
                                }});
  } else if (name == "dialog32770") {
    dialog.start();
  } else {
    return std::unexpected(unknownTargetError(name));
  }
  if (!launched) return launched;
  const bool own = name == "dialog32770";
  // The program's own box is looked for by class and title without a snapshot. It also gets no
  // reuse by class alone, which could take another program's dialog for it.
  t.window = waitForNewWindow(own ? nullptr : &snapshot, t.spec->cls, t.spec->title, t.spec->waitMs);
  if (!own) t.reuseIfAny();
  if (!t.window) return std::unexpected(noWindowError(t.spec->cls, t.spec->title));
  return zum::Ok();
}

// The verdict rests on the completer's image alone. The screen copy is measured and saved for
// comparison, and a picture that cannot be written only gives a warning line.
bool probeOne(const probeTarget& t, const std::string& folder, bool forceFallback, const std::string& label,
              const Streams& io) {
  const std::string name = t.spec->name;
  auto rect = windowRectOf(t.window);
  if (!rect) {
    io.out(probeBadRectLine(label, name));
    return false;
  }
  const winRect r = *rect;
  occluder occ;
  occ.hwnd = createProbeOccluder(r.left, r.top, r.right, r.bottom);
  // A cover that could not be created does not stop the probe; there is just nothing to wait for.
  if (occ.hwnd) Sleep(kOccluderSettleMs);
  pumpMessages(128);

  picker pick(occ.hwnd);
  // Names the target directly instead of picking it by a point, so the completer works on this
  // window whatever else lies there.
  pick.setOwner(t.window, winFrameRect(t.window));
  completer comp(&pick, occ.hwnd, forceFallback);
  const shotwin::Rect selection{double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top)};
  shotwin::ImagePtr image = comp.CompleteRegion(selection, 1);
  const completeStats& st = comp.stats();

  // Taken while occ still covers the target, so it shows what a plain screen copy gets of a hidden
  // window.
  auto screen = screenCaptureRect(r.left, r.top, r.right, r.bottom);
  probeReport rep;
  rep.label = label;
  rep.name = name;
  rep.cls = winClassName(t.window);
  rep.title = winTitle(t.window);
  rep.left = r.left, rep.top = r.top, rep.width = r.right - r.left, rep.height = r.bottom - r.top;
  rep.reused = t.reused;
  rep.method = st.method;
  rep.ok = image != nullptr;
  rep.finalBlank = st.finalBlank, rep.pwBlank = st.pwBlank, rep.pwInk = st.pwInk, rep.ink = st.inkRatio;
  // Measured only on an RGBA image; no image or another format counts as 0.
  rep.pwMagenta = image && image->Format == shotwin::PixelFormat::RGBA ? magentaRatio(image.get()) : 0;
  rep.screenMagenta = magentaRatio(screen ? &*screen : nullptr);
  rep.png = probeFileName(texts::kPWPngPrefix, name);
  rep.pass = probePassed(rep.ok, image != nullptr, rep.pwMagenta, rep.finalBlank);
  rep.candidates = st.candidates, rep.probed = st.probed, rep.finalHwnd = st.finalHwnd;

  if (image)
    if (auto w = writePNG(sys::path::Join(folder, rep.png), *image); !w)
      io.out(probeWarnLine(texts::kPWWarnPwPNG, label, name, w.error().message));
  if (screen)
    if (auto w = writePNG(sys::path::Join(folder, probeFileName(texts::kPWScreenPrefix, name)), *screen); !w)
      io.out(probeWarnLine(texts::kPWWarnScreenPNG, label, name, w.error().message));
  io.out(probeLine(rep));
  return rep.pass;
}

// Gives runProbeTargets its steps by target index. The index is not checked, so it must stay below
// kProbeTargetCount, and the options and streams are held by reference and must outlive this
// object.
class desktopProbe final : public probeHost {
 public:
  desktopProbe(const options& o, const Streams& io) : o_(o), io_(io) {
    for (int i = 0; i < kProbeTargetCount; ++i) targets_[i].spec = &kProbeTargets[i];
  }

  zum::Status launch(int i) override { return launchProbeTarget(targets_[i], dialog_); }
  bool probe(int i, const std::string& label) override {
    return probeOne(targets_[i], o_.pwProbe, o_.pwProbeFallback, label, io_);
  }
  void cleanup(int i) override { targets_[i].cleanup(io_); }

 private:
  const options& o_;
  const Streams& io_;
  std::array<probeTarget, kProbeTargetCount> targets_;
  ownDialog dialog_;  // ended after the targets' clean-up
};

}  // namespace

int runPWProbe(const options& o, const Streams& io) {
  // Comes first, so that window rectangles, covers and screen copies all use the same pixels.
  sys::win32::UsePhysicalPixels();
  desktopProbe host(o, io);
  return runProbeTargets(o.pwProbe, o.pwProbeFallback, host, io);
}

}  // namespace snipwell
