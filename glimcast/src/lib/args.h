#pragma once
// The command line of glimcast: options, their environment fallbacks, help and version.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace glimcast {

enum class SourceType { Screen, Window };

// "screen" or "window".
std::string_view SourceTypeName(SourceType t);

struct Args {
  bool capture_cursor = false;
  SourceType capture_source_type = SourceType::Screen;
  uint64_t empty_exit_secs = 90;
  bool list_sources = false;
  std::optional<uint64_t> source_id;
};

// Reads one environment variable; nullopt when it is not set. The text is passed on as
// the process holds it, so a value that is not UTF-8 can be refused.
using EnvFn = std::function<std::optional<std::string>(std::string_view name)>;

// The program ends without running: help or version (code 0, text for standard output) or a
// usage error (code 2, text for standard error).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Args, ParseExit>;

// argv[0] is the program as started; the rest are the arguments.
ParseResult ParseArgs(const std::vector<std::string>& argv, const EnvFn& env);

}  // namespace glimcast
