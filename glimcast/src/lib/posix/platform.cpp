/*
 * Wraps environment reads, writes to the two standard streams and process exit in plain functions;
 * both writers share a helper that flushes after each write, so no text waits in a buffer between
 * calls.
 */
#include "glimcast/src/lib/platform.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace glimcast::platform {

void PrepareProcess() {}

std::vector<std::string> ProcessArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

namespace {
void writeTo(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}
}  // namespace

void WriteOut(std::string_view text) { writeTo(stdout, text); }
void WriteErr(std::string_view text) { writeTo(stderr, text); }

void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, so the two flushes above are what save
  // output still buffered.
  std::_Exit(code);
}

}  // namespace glimcast::platform
