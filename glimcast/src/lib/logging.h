#pragma once
// The program's logger: lines on standard error, errors only unless GLIMCAST_LOG names
// another level (trace, debug, info, warn, error, critical, off).
#include <memory>

#include "glimcast/src/lib/args.h"
#include "glimcast/src/lib/capture.h"

namespace spdlog {
class logger;
}

namespace glimcast {

// Each line: local date and time with milliseconds, the level in brackets, the message, "\n"
// (also on Windows).
inline constexpr const char* kLogPattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";
std::shared_ptr<spdlog::logger> MakeLogger(const EnvFn& env, WriteFn write, const char* pattern = kLogPattern);

}  // namespace glimcast
