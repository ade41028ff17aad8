/*
 * Runs the interactive capture: runOverlay loads the scene, builds the session with its picker,
 * completer and text engine, opens a layered window over the canvas and hands control to the loop.
 * Messages reach wndProc, which turns input into session calls and sets dirty; the loop draws a
 * new frame once the queue is empty. A finished session leaves through finish, a closed window
 * through quit. The window holds a pointer to the overlay on runOverlay's stack, so that pointer
 * is cleared before runOverlay returns.
 */
#include "cmd/snipwell/win32/overlay.h"

#include <fmt/format.h>
#include <imm.h>

#include "cmd/snipwell/finish.h"
#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/shotname.h"
#include "cmd/snipwell/shots.h"
#include "cmd/snipwell/texts.h"
#include "cmd/snipwell/win32/clipboard.h"
#include "cmd/snipwell/win32/completer.h"
#include "cmd/snipwell/win32/gditext.h"
#include "cmd/snipwell/win32/savedlg.h"
#include "pkg/sys/detached.h"
#include "pkg/sys/env.h"
#include "pkg/sys/win32/dpi.h"
#include "pkg/sys/win32/wide.h"
#include "pkg/sys/win32/windowstate.h"

namespace snipwell {

namespace {

// Client coordinates of a mouse message on the canvas.
shotwin::Point canvasPoint(const overlay& o, LPARAM lp) {
  // The words are signed: under capture a drag can go left of or above the window, and 0xFFFF must
  // then read as -1, not 65535. With canvas.X at -1920, client x 100 becomes -1820.
  return {double(int16_t(LOWORD(lp))) + o.canvas.X, double(int16_t(HIWORD(lp))) + o.canvas.Y};
}

// Screen pixels need no conversion, because the window is placed at canvas.X, canvas.Y.
shotwin::Point cursorCanvasPoint() {
  POINT p{};
  GetCursorPos(&p);
  return {double(p.x), double(p.y)};
}

// The input method's result string as UTF-16 units.
std::u16string imeResultString(HWND w) {
  HIMC ctx = ImmGetContext(w);
  if (!ctx) return {};
  std::u16string text;
  // Without a buffer the call answers the needed size in bytes, not units, and a negative value is
  // an error. A result of 6 bytes is 3 units, read into a buffer of 5.
  LONG bytes = ImmGetCompositionStringW(ctx, GCS_RESULTSTR, nullptr, 0);
  if (bytes > 0) {
    std::u16string buf(size_t(bytes) / 2 + 2, u'\0');
    LONG got = ImmGetCompositionStringW(ctx, GCS_RESULTSTR, buf.data(), DWORD(buf.size() * 2));
    if (got > 0) text = buf.substr(0, std::min(size_t(got) / 2, buf.size()));
  }
  ImmReleaseContext(w, ctx);
  return text;
}

// Called before the session gets a mouse event, so that a pick made during that event already uses
// the mode Alt asks for.
void altToPicker(overlay& o) {
  if (o.pick) o.pick->setControl(modsNow().alt);
}

// The window side of the finish steps.
class windowFinish final : public FinishHost {
 public:
  explicit windowFinish(overlay& o) : o_(o) {}
  void DestroyWindow() override {
    if (o_.hwnd) ::DestroyWindow(o_.hwnd);
    // The null handle tells runOverlay that no window is left whose state needs clearing.
    o_.hwnd = nullptr;
  }
  zum::Status CopyToClipboard(const shotwin::Image& img, std::string_view png) override {
    return copyImageToClipboard(o_.hwnd, &img, png);
  }
  std::optional<std::string> SaveDialog(const std::string& defaultPath) override {
    return savePNGDialog(o_.hwnd, defaultPath);
  }
  std::string DefaultShotName() override { return defaultShotName(); }
  std::string TempDir() override { return sys::TempDir(); }
  zum::Result<std::string> ExecutablePath() override { return sys::ExecutablePath(); }
  zum::Status StartDetached(const std::vector<std::string>& argv) override { return sys::StartDetached(argv); }
  void Error(std::string_view message) override { o_.io->Error(message); }

 private:
  overlay& o_;
};

}  // namespace

LRESULT CALLBACK wndProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  overlay* o = sys::win32::WindowState<overlay>(w, msg, lp);
  // Also taken once runOverlay has cleared the state, and by windows created without an overlay,
  // such as the probe's occluder.
  if (!o || !o->sess) return DefWindowProcW(w, msg, wp, lp);
  shotwin::Session& s = *o->sess;
  switch (msg) {
    case WM_CLOSE:
    case WM_DESTROY:
      // WM_CLOSE is not passed on, so the window stays until the loop sees quit and destroys it.
      o->quit = true;
      return 0;
    case WM_SETCURSOR:
      setCursorKind(s.Cursor());
      // A nonzero answer keeps Windows from setting the class cursor over this one.
      return 1;
    case WM_KEYDOWN: {
      mods m = modsNow();
      s.KeyDown(int(wp), m.alt, m.ctrl, m.shift);
      o->dirty = true;
      return 0;
    }
    case WM_CHAR:
    case WM_IME_CHAR:
      if (consumeIMEDup(o->imeFedText, char16_t(wp))) return 0;
      s.Char(uint32_t(wp & 0xFFFF));
      o->dirty = true;
      return 0;
    case WM_IME_COMPOSITION: {
      std::u16string result = imeResultString(w);
      if (!result.empty()) {
        for (char16_t u : result) s.Char(u);
        // DefWindowProcW below sends the same result again as character messages. The units kept
        // here let the WM_CHAR case drop these repeats; without them the text would be typed
        // twice.
        o->imeFedText = std::move(result);
        o->dirty = true;
      }
      return DefWindowProcW(w, msg, wp, lp);
    }
    case WM_MOUSEMOVE: {
      altToPicker(*o);
      shotwin::Point p = canvasPoint(*o, lp);
      if (o->buttonDown) {
        if (!s.Done().second) s.MouseDragged(p.X, p.Y);
      } else {
        mods m = modsNow();
        s.MouseMove(m.alt, m.ctrl, m.shift, p.X, p.Y);
      }
      o->dirty = true;
      return 0;
    }
    case WM_LBUTTONDOWN: {
      o->buttonDown = true;
      // Capture keeps the moves and the release coming when the cursor leaves the window, so a
      // drag gets its end.
      SetCapture(w);
      forceForeground(w);
      altToPicker(*o);
      mods m = modsNow();
      shotwin::Point p = canvasPoint(*o, lp);
      s.MouseDown(m.alt, m.ctrl, m.shift, p.X, p.Y);
      o->dirty = true;
      return 0;
    }
    case WM_LBUTTONUP: {
      o->buttonDown = false;
      ReleaseCapture();
      altToPicker(*o);
      mods m = modsNow();
      shotwin::Point p = canvasPoint(*o, lp);
      s.MouseUp(m.alt, m.ctrl, m.shift, p.X, p.Y);
      o->dirty = true;
      return 0;
    }
    case WM_RBUTTONUP: {
      shotwin::Point p = canvasPoint(*o, lp);
      s.RightClick(p.X, p.Y);
      o->dirty = true;
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // Unlike the other mouse messages, the wheel message carries screen coordinates; they become
      // client ones first, so that the canvas origin is added only once.
      POINT pt{int16_t(LOWORD(lp)), int16_t(HIWORD(lp))};
      ScreenToClient(w, &pt);
      s.Wheel(wheelSteps(int16_t(HIWORD(wp))), double(pt.x) + o->canvas.X, double(pt.y) + o->canvas.Y);
      o->dirty = true;
      return 0;
    }
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

zum::Result<HWND> overlay::createWindow() {
  if (!registerWindowClass(kOverlayClass, wndProc, 0))
    return zum::Fail(fmt::format(texts::kRegisterClass, sys::win32::ErrorSentence(GetLastError())));
  HWND w = createLayeredPopup(kOverlayClass, saturate32(canvas.X), saturate32(canvas.Y), saturate32(canvas.W),
                              saturate32(canvas.H), this);
  if (!w) return zum::Fail(fmt::format(texts::kCreateOverlay, sys::win32::ErrorSentence(GetLastError())));
  hwnd = w;
  return w;
}

void overlay::render() {
  auto frame = sess->Render();
  // dirty stays set, so the loop tries again. A frame that put fails to show is reported and not
  // repeated until something sets dirty again.
  if (!frame) return;
  if (!surface.put(hwnd, *frame, saturate32(canvas.X), saturate32(canvas.Y))) io->Error(texts::kFrameNotShown);
  lastPut = tickNow();
  dirty = false;
}

void overlay::followRestores(completer& c) {
  // The raise runs inside the session's Render or Export: rendering here would enter Render
  // again. The window comes back with its last frame; the render in progress, or else the
  // loop, shows the fresh one.
  c.setOnRestore([this] { dirty = true; });
}

int overlay::finish(shotwin::ResultKind result) {
  windowFinish host(*this);
  return snipwell::finish(*sess, result, canvas, out, host);
}

// Takes one message per pass, so that quit and a finished session are noticed before the next
// message is handled. Raising the window and drawing wait for an empty queue. A finished session
// wins over a deadline that has passed in the same pass.
int overlay::loop(uint64_t deadline) {
  uint64_t lastAssert = tickNow();
  for (;;) {
    if (quit) break;
    if (auto [result, finished] = sess->Done(); finished) return finish(result);
    if (deadline && tickNow() > deadline) {
      io->Error(texts::kAutoExit);
      return kExitCancelled;
    }
    if (pumped p = pumpMessage(); p == pumped::Quit) break;
    else if (p == pumped::Dispatched) continue;
    const uint64_t now = tickNow();
    if (now - lastAssert > 1000) {
      assertTopmost(hwnd);
      if (GetForegroundWindow() != hwnd) forceForeground(hwnd);
      lastAssert = now;
    }
    // Limits the frame rate: with lastPut at 1000, a pass at 1011 draws nothing and one at 1012
    // draws. dirty stays set in between, so no change is lost.
    if (dirty && tickNow() - lastPut > 11) render();
    Sleep(4);
  }
  if (hwnd) DestroyWindow(hwnd);
  hwnd = nullptr;
  return kExitCancelled;
}

int runOverlay(const options& o, const Streams& io) {
  auto scene = loadScene(o);
  if (!scene) {
    io.Error(scene.error().message);
    return kExitError;
  }
  // Has to come before the window is created and the cursor is read, so that both are in real
  // pixels.
  sys::win32::UsePhysicalPixels();
  picker pick;
  completer complete(&pick, nullptr);
  auto text = newGdiText();
  shotwin::Session sess(scene->canvas, std::move(scene->shots), std::string(modeName(o.mode)), text.get(), &pick,
                        &complete);
  overlay ov;
  ov.sess = &sess;
  ov.canvas = scene->canvas;
  ov.pick = &pick;
  ov.text = text.get();
  ov.out = o.out;
  ov.io = &io;
  auto w = ov.createWindow();
  if (!w) {
    io.Error(w.error().message);
    return kExitError;
  }
  ov.surface.make(saturate32(ov.canvas.W), saturate32(ov.canvas.H));
  // The picker was built without a window to skip; until it knows this handle it could answer with
  // the overlay itself, which covers the canvas.
  pick.setOurHwnd(*w);
  complete.setOurHwnd(*w);
  ov.followRestores(complete);

  // The window under the cursor is highlighted in the first frame.
  const shotwin::Point c = cursorCanvasPoint();
  const mods m = modsNow();
  pick.setControl(m.alt);
  sess.MouseMove(m.alt, m.ctrl, m.shift, c.X, c.Y);

  // The first frame is put before ShowWindow, so the window does not appear empty.
  ov.render();
  ShowWindow(*w, SW_SHOW);
  assertTopmost(*w);
  forceForeground(*w);

  const uint64_t deadline = o.autoExitMs > 0 ? satAddMs(tickNow(), o.autoExitMs) : 0;
  const int code = ov.loop(deadline);
  if (ov.hwnd) sys::win32::SetWindowState<overlay>(ov.hwnd, nullptr);  // the window may outlive ov
  return code;
}

}  // namespace snipwell
