#include "cmd/snipwell/run.h"

#include <fmt/format.h>

#include "cmd/snipwell/diag.h"
#include "cmd/snipwell/shots.h"
#include "cmd/snipwell/texts.h"
#include "pkg/version/version.h"

namespace snipwell {

void Streams::Error(std::string_view message) const { err(fmt::format(texts::kErrLine, message)); }

int run(const std::vector<std::string>& args, const Modes& modes, const Streams& io) {
  auto parsed = parseArgs(args);
  if (!parsed) {
    io.Error(parsed.error().message);
    io.err(usageText());
    return kExitError;
  }
  const options& o = *parsed;
  if (o.help) {
    io.out(usageText());
    return kExitDone;
  }
  if (o.version) {
    io.out(fmt::format(texts::kVersionLine, version::Version()));
    return kExitDone;
  }
  // The order of these tests is the precedence when several mode options are given. A path option
  // counts only when it is not empty, so "--pin=" alone falls through to the overlay.
  if (o.dumpToolbar) return modes.dumpToolbar(*o.dumpToolbar, o);
  if (!o.pwProbe.empty()) return modes.pwProbe(o);
  if (!o.pin.empty()) return modes.pin(o);
  if (o.probePick) return modes.probe(o.probePick->X, o.probePick->Y);
  if (!o.selfcheck.empty()) return modes.selfCheck(o);
  return modes.overlay(o);
}

Modes programModes(const Streams& io) {
  // io is captured by value because the modes are called after this function has returned.
  auto missing = [io](const char* what) {
    io.Error(fmt::format(texts::kModeMissing, what));
    return int(kExitError);
  };
  Modes m;
  // Without the system's font engine and windows: no text and nothing under a point.
  m.dumpToolbar = [io](const shotwin::Rect& bar, const options& o) { return runDumpToolbar(bar, o, nullptr, io); };
  m.selfCheck = [io](const options& o) { return runSelfCheck(o, SelfCheckEnv{}, io); };
  m.pwProbe = [missing](const options&) { return missing(texts::kModePWProbe); };
  m.pin = [missing](const options&) { return missing(texts::kModePin); };
  m.probe = [missing](double, double) { return missing(texts::kModeProbePick); };
  // Load errors are reported before the missing window.
  m.overlay = [io, missing](const options& o) {
    auto scene = loadScene(o);
    if (!scene) {
      io.Error(scene.error().message);
      // The cast gives both returns of the lambda the type int, which its deduced return type
      // needs.
      return int(kExitError);
    }
    return missing(texts::kModeOverlay);
  };
  // Has to come last, or the entries above would overwrite the ones it puts in.
  platformModes(m, io);
  return m;
}

}  // namespace snipwell
