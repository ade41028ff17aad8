#include "pkg/relay/watched.h"

namespace relay {

namespace {

constexpr size_t kStderrKept = 64 * 1024;
// After the exit, how long standard error may stay open (held by a process it started).
constexpr auto kStderrGrace = std::chrono::seconds(2);

}  // namespace

zum::Result<std::unique_ptr<sys::Supervised>> startWatched(const sys::ProcessSpec& spec) {
  return sys::Supervised::Start(spec, {.err_kept = kStderrKept, .keep_first = true, .output_grace = {}});
}

std::string stderrAfterEnd(sys::Supervised& p) {
  p.SettleOutputs(kStderrGrace);
  return p.ErrKept();
}

}  // namespace relay
