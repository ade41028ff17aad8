/*
 * Runs two diagnostic modes on a session without user input. One sets a selection and prints the
 * resulting toolbar geometry; the other plays a selection drag, a click on the rectangle tool and
 * a second drag, then writes the rendered frame and the exported picture as PNG files. Both load
 * the scene first and hand its shots to the session. Any failure is reported through the error
 * stream and ends the run with the error code, so the report on standard output appears only after
 * full success.
 */
#include "cmd/snipwell/diag.h"

#include <fmt/format.h>

#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/shots.h"
#include "cmd/snipwell/texts.h"
#include "pkg/base/text.h"
#include "pkg/shotwin/session.h"

namespace snipwell {

namespace {

// Printed coordinates: truncated toward zero, saturated.
int64_t d(double v) { return saturate64(v); }

}  // namespace

std::string buttonName(const shotwin::ToolbarButtonKind& k) {
  using shotwin::ButtonKind;
  // There is no default case, so a compiler that checks switches can point out a newly added kind.
  switch (k.Kind) {
    case ButtonKind::Tool: return "tool:" + std::string(shotwin::ToolName(k.Tool));
    case ButtonKind::Color: return fmt::format("color#{}", k.Index);
    case ButtonKind::Width: return fmt::format("width#{}", k.Index);
    case ButtonKind::Undo: return "undo";
    case ButtonKind::Redo: return "redo";
    case ButtonKind::Copy: return "copy";
    case ButtonKind::Save: return "save";
    case ButtonKind::Pin: return "pin";
    case ButtonKind::Cancel: return "cancel";
    case ButtonKind::Done: return "done";
    case ButtonKind::MoveHandle: return "move(抓手)";
  }
  return "?";
}

// Pads by code points, not bytes: "move(抓手)" has 8 points in 12 bytes and gets 6 spaces at width
// 14, where counting bytes would add 2. Longer text is not cut.
std::string padRight(std::string_view s, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < s.size(); i += text::DecodeUTF8(s, i).second) ++points;
  std::string out(s);
  if (points < n) out.append(n - points, ' ');
  return out;
}

int runDumpToolbar(const shotwin::Rect& bar, const options& o, shotwin::TextEngine* text, const Streams& io) {
  auto scene = loadScene(o);
  if (!scene) {
    io.Error(scene.error().message);
    return kExitError;
  }
  shotwin::Session sess(scene->canvas, std::move(scene->shots), "region", text, nullptr, nullptr);
  // The toolbar is asked for only after the selection is set, as it is laid out for that
  // rectangle.
  sess.SetSelection(bar);
  const shotwin::ToolbarModel* tb = sess.Toolbar();
  if (!tb) {
    io.Error(texts::kNoToolbar);
    return kExitError;
  }
  const shotwin::Rect& f = tb->Frame;
  std::string out = fmt::format(texts::kToolbarFrame, d(f.X), d(f.Y), d(f.W), d(f.H));
  for (const shotwin::ToolbarButton& b : tb->Buttons) {
    const shotwin::Rect& r = b.Rect;
    out += fmt::format(texts::kToolbarButton, padRight(buttonName(b.Kind), 14), d(r.X + r.W * 0.5),
                       d(r.Y + r.H * 0.5), d(r.X), d(r.Y), d(r.W), d(r.H));
  }
  io.out(out);
  return kExitDone;
}

std::string exportPathFor(std::string_view framePath) {
  size_t sep = framePath.find_last_of("/\\");
  size_t dot = framePath.find_last_of('.');
  std::string_view stem = framePath;
  // A dot counts as an extension only after the last separator: "out/frame.png" loses ".png", but
  // "a.b/frame" stays whole.
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) stem = framePath.substr(0, dot);
  return std::string(stem) + texts::kExportSuffix;
}

int runSelfCheck(const options& o, const SelfCheckEnv& env, const Streams& io) {
  if (o.shots.empty()) {
    io.Error(texts::kSelfCheckNoShot);
    return kExitError;
  }
  if (env.prepare) env.prepare();
  auto scene = loadScene(o);
  if (!scene) {
    io.Error(scene.error().message);
    return kExitError;
  }
  const shotwin::Rect c = scene->canvas;
  shotwin::Session sess(c, std::move(scene->shots), "region", env.text, env.pick, nullptr);
  // Asked after each press that starts a drag, because the press itself may end the session; the
  // drag is then left out.
  auto finished = [&sess] { return sess.Done().second; };

  // Fractions of the canvas keep the drag inside it at any size or origin: a 1000 × 500 canvas at
  // (0, 0) gives (180, 80) to (720, 310).
  const shotwin::Point p{c.X + 0.18 * c.W, c.Y + 0.16 * c.H};
  const shotwin::Point q{c.X + 0.72 * c.W, c.Y + 0.62 * c.H};
  sess.MouseDown(false, false, false, p.X, p.Y);
  if (!finished()) sess.MouseDragged(q.X, q.Y);
  sess.MouseUp(false, false, false, q.X, q.Y);

  if (const shotwin::ToolbarModel* tb = sess.Toolbar()) {
    for (const shotwin::ToolbarButton& b : tb->Buttons) {
      if (b.Kind.Kind != shotwin::ButtonKind::Tool || b.Kind.Tool != shotwin::ToolKind::Rect) continue;
      // The centre is computed before the click and the loop ends right after it, so the button
      // list is not read once the click may have changed it.
      const double x = b.Rect.X + b.Rect.W * 0.5, y = b.Rect.Y + b.Rect.H * 0.5;
      sess.MouseDown(false, false, false, x, y);
      sess.MouseUp(false, false, false, x, y);
      break;
    }
  }

  // Offsets here are fixed, 180 × 110 in all, and start from the selection's first corner.
  sess.MouseDown(false, false, false, p.X + 40, p.Y + 40);
  if (!finished()) sess.MouseDragged(p.X + 220, p.Y + 150);
  sess.MouseUp(false, false, false, p.X + 220, p.Y + 150);

  auto frame = sess.Render();
  if (!frame) {
    io.Error(texts::kSelfCheckNoFrame);
    return kExitError;
  }
  if (auto st = writeFramePNG(o.selfcheck, *frame); !st) {
    io.Error(fmt::format(texts::kSelfCheckFrameWrite, st.error().message));
    return kExitError;
  }
  const std::string exportPath = exportPathFor(o.selfcheck);
  shotwin::ImagePtr img = sess.Export();
  if (!img) {
    io.Error(texts::kNoExport);
    return kExitError;
  }
  // The frame is already on disk by now, so a failure from here on leaves it behind.
  if (auto st = writePNG(exportPath, *img); !st) {
    io.Error(fmt::format(texts::kSelfCheckExportWrite, st.error().message));
    return kExitError;
  }
  io.out(fmt::format(texts::kSelfCheckOK, d(c.X), d(c.Y), d(c.W), d(c.H), sess.Toolbar() ? "true" : "false",
                     o.selfcheck, exportPath));
  return kExitDone;
}

}  // namespace snipwell
