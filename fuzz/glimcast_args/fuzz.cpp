// glimcast's command line: any arguments and environment give arguments, or an exit with text
// on exactly one of the two outputs.
#include <map>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "glimcast/src/lib/args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // NUL-separated words; words after a lone "--env" are NAME=VALUE pairs.
  std::vector<std::string> argv{"glimcast"};
  std::map<std::string, std::string, std::less<>> env;
  bool inEnv = false;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (true) {
    size_t cut = in.find('\0');
    std::string word(in.substr(0, cut));
    if (word == "--env" && !inEnv) {
      inEnv = true;
    } else if (inEnv) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) env[word.substr(0, eq)] = word.substr(eq + 1);
    } else {
      argv.push_back(std::move(word));
    }
    if (cut == std::string_view::npos) break;
    in.remove_prefix(cut + 1);
  }
  auto result = glimcast::ParseArgs(argv, [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  if (auto* exit = std::get_if<glimcast::ParseExit>(&result)) {
    FUZZ_CHECK(exit->code == 0 || exit->code == 2);
    if (exit->code == 0) FUZZ_CHECK(!exit->out.empty() && exit->err.empty());
    if (exit->code == 2) FUZZ_CHECK(exit->out.empty() && !exit->err.empty());
  }
  return 0;
}
