#pragma once
// The program: logger, command line, then the source list or the room session.
#include <string>
#include <vector>

#include "glimcast/src/lib/args.h"
#include "glimcast/src/lib/capture.h"
#include "glimcast/src/lib/session.h"

namespace glimcast {

struct ProgramEnv {
  std::vector<std::string> argv;
  EnvFn env;
  WriteFn out;
  WriteFn err;
  ExitFn exit;
  RoomClient* client = nullptr;
  CapturerFactory capturers;
  SessionTiming timing;
};

// The exit code: 0 (help, version, list, orderly leave), 2 (usage error, missing window)
// or 101 (a set-up step failed).
int RunProgram(const ProgramEnv& p);

}  // namespace glimcast
