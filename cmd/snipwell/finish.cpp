/*
 * Turns the way a session ended into an effect and an exit code. finish settles cancel and error
 * first, then exports the image once and passes it to the clipboard, a chosen file, a new pin
 * process or the output path. Whatever touches the window or the system's services goes through
 * the host, which also receives the text of each failure. The duplicate filter for input-method
 * characters is separate from that path and keeps its state in the caller's string.
 */
#include "cmd/snipwell/finish.h"

#include <fmt/format.h>

#include <ctime>

#include "cmd/snipwell/imageout.h"
#include "cmd/snipwell/pixels.h"
#include "cmd/snipwell/saturate.h"
#include "cmd/snipwell/run.h"
#include "cmd/snipwell/shotname.h"
#include "cmd/snipwell/texts.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace snipwell {

// Only the front unit is compared, so repeats are matched in order: with "中文" pending, 中 leaves
// "文". If 文 comes first, everything is dropped, so a stale remainder cannot swallow a character
// typed later.
bool consumeIMEDup(std::u16string& fed, char16_t unit) {
  if (fed.empty()) return false;
  if (fed.front() == unit) {
    fed.erase(0, 1);
    return true;
  }
  fed.clear();
  return false;
}

zum::Result<std::string> writeUniquePNG(std::string_view dir, std::string_view prefix, std::string_view stamp,
                                        std::string_view png) {
  // The first attempt has no number and the second gets "-2". The bound makes a crowded folder end
  // in an error instead of an endless search.
  for (int n = 1; n <= 10000; ++n) {
    std::string name = std::string(prefix) + std::string(stamp) + (n == 1 ? "" : fmt::format("-{}", n)) + ".png";
    std::string path = sys::path::Join(dir, name);
    // Creating the file exclusively tests and claims the name in one step, so two processes in the
    // same second cannot both take it. Only "already exists" moves on to the next number; another
    // error, such as a missing folder, ends the search at once.
    auto claim = sys::FileWriter::CreateNew(path, 0644);
    if (!claim) {
      if (sys::IsExist(claim.error())) continue;
      return std::unexpected(claim.error());
    }
    (void)claim->Close();
    // The claimed file is still empty and already closed when the content replaces it. If that
    // fails the claim is removed, so no empty picture stays behind.
    if (auto st = sys::WriteFileAtomic(path, png, 0644); !st) {
      (void)sys::Remove(path);
      return std::unexpected(st.error());
    }
    return path;
  }
  return zum::Fail(fmt::format(texts::kTooManyNames, dir));
}

std::string pinAt(const shotwin::Rect& canvas) { return fmt::format("{},{}", saturate32(canvas.X), saturate32(canvas.Y)); }

namespace {

// The new process gets the picture as a path, so the file must be completely written before it is
// started. Each step returns at its first failure with its own message.
int pinHandOff(const shotwin::Image& img, const shotwin::Rect& canvas, FinishHost& host) {
  auto png = encodePNG(img);
  if (!png) {
    host.Error(fmt::format(texts::kPinWriteFailed, png.error().message));
    return kExitError;
  }
  auto path = writeUniquePNG(host.TempDir(), texts::kPinPrefix, timeStamp(std::time(nullptr)), *png);
  if (!path) {
    host.Error(fmt::format(texts::kPinWriteFailed, path.error().message));
    return kExitError;
  }
  auto exe = host.ExecutablePath();
  if (!exe) {
    host.Error(fmt::format(texts::kNoOwnPath, exe.error().message));
    return kExitError;
  }
  if (auto st = host.StartDetached({*exe, "--pin", *path, "--at", pinAt(canvas)}); !st) {
    host.Error(fmt::format(texts::kPinStartFailed, st.error().message));
    return kExitError;
  }
  return kExitElsewhere;
}

}  // namespace

int finish(shotwin::Session& sess, shotwin::ResultKind result, const shotwin::Rect& canvas, const std::string& out,
           FinishHost& host) {
  using shotwin::ResultKind;
  if (result == ResultKind::Cancel) return kExitCancelled;
  if (result == ResultKind::Error) {
    host.Error(texts::kSessionError);
    return kExitError;
  }
  // Exported after the cancel and error exits, which need no image. A null result ends here, so
  // every case below can dereference it.
  shotwin::ImagePtr img = sess.Export();
  if (!img) {
    host.Error(texts::kNoExport);
    return kExitError;
  }
  switch (result) {
    case ResultKind::Copy: {
      // Without a PNG form the clipboard still gets the bitmap.
      auto png = encodePNG(*img);
      // An empty view tells the host that there is no PNG. The view points into the local string
      // and is valid only during this call.
      if (auto st = host.CopyToClipboard(*img, png ? std::string_view(*png) : std::string_view()); !st) {
        host.Error(fmt::format(texts::kCopyFailed, st.error().message));
        return kExitError;
      }
      return kExitElsewhere;
    }
    case ResultKind::Save: {
      auto chosen = host.SaveDialog(host.DefaultShotName());
      // A dismissed dialog counts as a cancel, without a message.
      if (!chosen) return kExitCancelled;
      if (auto st = writePNG(*chosen, *img); !st) {
        host.Error(fmt::format(texts::kSaveFailed, st.error().message));
        return kExitError;
      }
      return kExitElsewhere;
    }
    case ResultKind::Pin: return pinHandOff(*img, canvas, host);
    // Done lands here. The window goes before the path is even checked, so it is gone on the
    // failing exits too.
    default: {
      host.DestroyWindow();
      if (out.empty()) {
        host.Error(texts::kNoOut);
        return kExitError;
      }
      if (auto st = writePNG(out, *img); !st) {
        host.Error(fmt::format(texts::kWriteFailed, st.error().message));
        return kExitError;
      }
      return kExitDone;
    }
  }
}

}  // namespace snipwell
