// The round trip of an "exec" of a trivial command through the tunnel ("cap-req" from the
// platform's end of a loopback WebSocket, the tunnel client with the real dispatch and
// "exec" handler, "cap-resp" back), as a ratio to running the same shell line directly
// with the same process API.
// Usage: exec_bench [rounds]   (default 200)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/relaytunnel.h"
#include "pkg/jobs/jobs.h"
#include "pkg/sys/process.h"
#include "pkg/ui/ui.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCommand = "true";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::stoi(argv[1]) : 200;
  ui::SetMuted(true);

  // Directly: the shell line as the "exec" handler builds it, run to its end.
  int directFailed = 0;
  auto direct = [&] {
    auto r = sys::Run(jobs::ShellSpec(kCommand, ""), Clock::now() + 30s);
    if (!r || r->exitCode != 0) directFailed++;
  };
  direct();  // warm-up
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; i++) direct();
  double directTime = seconds(Clock::now() - t0);

  // Through the tunnel, one request at a time.
  bench::RelayTunnel tunnel;
  auto& peer = tunnel.peer;
  if (!peer) {
    std::fprintf(stderr, "exec_bench: the tunnel did not connect\n");
    return 1;
  }
  int tunnelFailed = 0;
  auto roundTrip = [&](int i) {
    std::string id = fmt::format("c{}", i);
    peer->SendText(fmt::format(R"({{"type":"cap-req","id":"{}","op":"exec","payload":{{"command":"{}"}}}})", id, kCommand));
    for (;;) {
      auto m = peer->Next(30s);
      if (!m) {
        tunnelFailed++;
        return;
      }
      auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "cap-resp" || j.value("id", "") != id) continue;
      if (!j.contains("resp") || j["resp"].value("exit_code", -1) != 0) tunnelFailed++;
      return;
    }
  };
  roundTrip(-1);  // warm-up
  auto t1 = Clock::now();
  for (int i = 0; i < rounds; i++) roundTrip(i);
  double tunnelTime = seconds(Clock::now() - t1);

  double d = directTime / rounds * 1e3, t = tunnelTime / rounds * 1e3;
  std::printf("exec of \"/bin/sh -c %s\", %d rounds: through the tunnel %.2f ms, directly %.2f ms: ratio %.2f (+%.2f ms)\n",
              kCommand, rounds, t, d, t / d, t - d);
  if (directFailed || tunnelFailed) std::printf("failures: %d direct, %d through the tunnel\n", directFailed, tunnelFailed);
  return directFailed || tunnelFailed ? 1 : 0;
}
