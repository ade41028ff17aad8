#pragma once
// What glimcast needs from the operating system besides capturing: its arguments and
// environment as UTF-8, the standard streams, and an immediate exit.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimcast::platform {

// Binary standard streams; on Windows also per-monitor DPI awareness, so that screen
// sizes are physical pixels.
void PrepareProcess();

// The arguments as UTF-8; a value that is not valid Unicode stays invalid UTF-8.
std::vector<std::string> ProcessArgs(int argc, char** argv);

// nullopt when the variable is not set.
std::optional<std::string> GetEnv(std::string_view name);

// Writes and flushes; a console gets the text as Unicode.
void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// Flushes the standard streams and ends the process at once, without running destructors
// under the other threads.
[[noreturn]] void ExitNow(int code);

}  // namespace glimcast::platform
