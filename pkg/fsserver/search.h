#pragma once
// The pieces of "/search" that are worth testing on their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fsserver {

struct SearchMatch {
  std::string file;
  int64_t line = 0;
  std::string text;
};

// One output line of rg or grep ("file:line:text"); nullopt when it does not fit.
std::optional<SearchMatch> ParseSearchLine(std::string_view line);

// The argument list of engine ("rg" or "grep"), exe first.
std::vector<std::string> SearchArgs(const std::string& engine, const std::string& exe, const std::string& pattern,
                                    const std::string& glob);

}  // namespace fsserver
