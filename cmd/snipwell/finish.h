#pragma once
// What the overlay does once the session has finished, and the small rules of its input
// handling, kept apart from the window so that both targets test them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotwin/session.h"

namespace snipwell {

// Characters of an input-method result already given to the session, as UTF-16 units: the
// character messages that follow for the same units are swallowed (true); another unit empties
// the pending text and is handled (false).
bool consumeIMEDup(std::u16string& fed, char16_t unit);

// Wheel steps of a WM_MOUSEWHEEL delta: whole notches of 120, truncated toward zero.
inline int wheelSteps(int16_t delta) { return delta / 120; }

// Writes png to dir/prefix + stamp + ".png", or with "-2", "-3" ... before ".png" when a name is
// taken; the name is claimed exclusively, then filled through a temporary file. The path written.
zum::Result<std::string> writeUniquePNG(std::string_view dir, std::string_view prefix, std::string_view stamp,
                                        std::string_view png);

// The --at value of the pin hand-off: canvas X and Y truncated, "-1920,0".
std::string pinAt(const shotwin::Rect& canvas);

// The services the finish steps need from the window side.
class FinishHost {
 public:
  virtual ~FinishHost() = default;
  virtual void DestroyWindow() = 0;
  virtual zum::Status CopyToClipboard(const shotwin::Image& img, std::string_view png) = 0;
  // The path chosen in the save dialog, nothing when it was dismissed.
  virtual std::optional<std::string> SaveDialog(const std::string& defaultPath) = 0;
  virtual std::string DefaultShotName() = 0;
  virtual std::string TempDir() = 0;
  virtual zum::Result<std::string> ExecutablePath() = 0;
  virtual zum::Status StartDetached(const std::vector<std::string>& argv) = 0;
  // Errors go here as the text after "CorvaneShot: ".
  virtual void Error(std::string_view message) = 0;
};

// Carries out the session's result and returns the exit code.
int finish(shotwin::Session& sess, shotwin::ResultKind result, const shotwin::Rect& canvas, const std::string& out,
           FinishHost& host);

}  // namespace snipwell
