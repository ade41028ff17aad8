// Linked into every Windows test. Under ctest a test's output goes to a file, which the C
// runtime buffers: a test that dies then shows nothing at all. Unbuffered, it shows how far
// it got.
#include <cstdio>

namespace {
const int kUnbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return 0;
}();
}  // namespace
