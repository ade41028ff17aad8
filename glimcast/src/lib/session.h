#pragma once
// The room session: join, start capturing, publish the screen track, watch the room's events
// until it is time to leave, then leave in order.
#include <chrono>
#include <functional>
#include <memory>

#include "glimcast/src/lib/args.h"
#include "glimcast/src/lib/capture.h"
#include "glimcast/src/lib/room.h"

namespace spdlog {
class logger;
}

namespace glimcast {

using Clock = std::chrono::steady_clock;

struct SessionTiming {
  std::chrono::milliseconds capture_interval{16};
  std::chrono::milliseconds idle_tick{5000};          // without room events
  std::chrono::milliseconds first_frame_limit{10000};  // the capturer's first frame
};

struct SessionEnv {
  EnvFn env;
  RoomClient* client = nullptr;
  CapturerFactory capturers;
  std::shared_ptr<spdlog::logger> log;
  WriteFn err;
  ExitFn exit;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  SessionTiming timing;
};

// Runs the session to its end; the exit code: 0 after leaving, 101 when a set-up step failed,
// or the code the capture thread ended the program with.
int RunSession(const Args& args, const SessionEnv& env);

}  // namespace glimcast
