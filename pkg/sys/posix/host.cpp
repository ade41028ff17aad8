/*
 * Answers questions about the running process and its machine; the argument functions share one
 * stored argv pointer under a mutex, so InitArgs has to run before Args or WipeArgs find anything.
 */
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "pkg/sys/host.h"

namespace sys {

namespace {
std::mutex mu;
int gArgc = 0;
char** gArgv = nullptr;
}  // namespace

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t ProcessID() { return static_cast<int64_t>(::getpid()); }

void InitArgs(int argc, char** argv) {
  std::lock_guard lk(mu);
  gArgc = argc, gArgv = argv;
}

std::vector<std::string> Args() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (int i = 1; i < gArgc; ++i) out.emplace_back(gArgv[i]);
  return out;
}

// Overwrites in place and keeps the length: with the prefix "--key", "--key=ab" becomes
// "xxxxxxxx", which later Args calls return too.
void WipeArgs(std::string_view prefix) {
  std::lock_guard lk(mu);
  for (int i = 0; i < gArgc; ++i)
    if (gArgv[i] && std::string_view(gArgv[i]).starts_with(prefix)) std::memset(gArgv[i], 'x', std::strlen(gArgv[i]));
}

void BinaryStdio() {}

}  // namespace sys
