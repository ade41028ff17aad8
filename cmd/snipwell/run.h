#pragma once
// The program's entry: parse, choose the mode, return the exit code.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/snipwell/args.h"

namespace snipwell {

// The only exit codes the program returns by itself. 20 (missing permission) is reserved in the
// usage text for the caller and never returned.
enum ExitCode : int {
  kExitDone = 0,
  kExitCancelled = 10,
  kExitError = 30,
  kExitElsewhere = 40,  // copied, saved or pinned
};

// Standard output and standard error.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;

  // One line "CorvaneShot: " + message on standard error.
  void Error(std::string_view message) const;
};

// The modes run chooses among; each returns the exit code.
struct Modes {
  std::function<int(const shotwin::Rect& bar, const options&)> dumpToolbar;
  std::function<int(const options&)> pwProbe;
  std::function<int(const options&)> pin;
  std::function<int(double x, double y)> probe;
  std::function<int(const options&)> selfCheck;
  std::function<int(const options&)> overlay;
};

// args: the arguments after the program name.
int run(const std::vector<std::string>& args, const Modes& modes, const Streams& io);

// The modes of this build: each that this target cannot run fails with one error line and exit
// 30; the overlay loads the shots first, so that a load error comes first.
Modes programModes(const Streams& io);

// Puts in the modes that need the system's windows (Windows only; nothing elsewhere).
void platformModes(Modes& m, const Streams& io);

}  // namespace snipwell
