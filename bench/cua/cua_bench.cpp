// Computer-use calls through the tunnel ("cap-req" "cua" from the platform's end of a loopback
// WebSocket, the tunnel client, the real dispatch, the driver client and the stand-in driver,
// "cap-resp" back), as ratios to the same requests written straight to the stand-in over its
// pipes: many small calls, and one large result.
// Usage: cua_bench [calls] [MiB]   (default 1000 and 8)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/common/best.h"
#include "bench/common/relaytunnel.h"
#include "pkg/cua/cua.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/process.h"
#include "pkg/ui/ui.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCall = R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"click","arguments":{{"x":1}}}}}})";

// The stand-in over its pipes, with nothing of ours between.
class Direct {
 public:
  Direct() {
    sys::ProcessSpec spec;
    spec.argv = {ZUM_CUAFAKE, "mcp", "--grant", "existing-profile"};
    spec.pipeStdin = true;
    proc_ = std::move(*sys::Process::Start(spec));
    ask(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  }
  ~Direct() {
    proc_->Stdin()->Close();
    (void)proc_->Wait();
  }
  // Writes one request and reads its answer line.
  std::string ask(const std::string& line) {
    if (!proc_->Stdin()->Write(line + "\n")) return {};
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      size_t have = buf_.size();
      buf_.resize(have + 65536);
      auto n = proc_->Stdout().Read(buf_.data() + have, 65536);
      buf_.resize(have + (n ? *n : 0));
      if (!n || *n == 0) return {};
    }
  }

 private:
  std::unique_ptr<sys::Process> proc_;
  std::string buf_;
};

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::stoi(argv[1]) : 1000;
  size_t mib = argc > 2 ? std::stoul(argv[2]) : 8;
  ui::SetMuted(true);
  fs::path dir = fs::temp_directory_path() / ("zum-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::string control = (dir / "control").string();
  auto setControl = [&](const std::string& text) { (void)sys::WriteFileAtomic(control, text, 0644); };
  setControl("");
  (void)sys::Setenv("FAKE_CONTROL", control);
  (void)sys::Setenv("ZUM_CUA_DRIVER", ZUM_CUAFAKE);
  int failed = 0;

  // Directly: the same request lines, written and answered one at a time.
  double directSmall, directBig;
  {
    Direct d;
    directSmall = bench::best(3, [&] {
      for (int i = 0; i < calls; i++)
        if (d.ask(fmt::format(kCall, i + 2)).empty()) failed++;
    });
  }
  setControl(fmt::format("FAKE_CUA_BIG={}\n", mib << 20));
  {
    Direct d;
    directBig = bench::best(5, [&] {
      if (d.ask(fmt::format(kCall, 2)).size() < (mib << 20)) failed++;
    });
  }
  setControl("");

  // Through the driver client alone (the one the op uses), to tell its share from the tunnel's.
  auto client = std::make_shared<cua::Client>();
  double clientSmall = bench::best(3, [&] {
    for (int i = 0; i < calls; i++)
      if (!client->CallTool(Clock::now() + 60s, "click", R"({"x":1})", "")) failed++;
  });

  // Through the tunnel, one request at a time.
  bench::RelayTunnel tunnel(relay::Deps{.driver = client});
  auto& peer = tunnel.peer;
  if (!peer) {
    std::fprintf(stderr, "cua_bench: the tunnel did not connect\n");
    return 1;
  }
  int seq = 0;
  // One "call" round trip; the size of the answer frame.
  auto roundTrip = [&]() -> size_t {
    std::string id = fmt::format("c{}", seq++);
    peer->SendText(fmt::format(
        R"({{"type":"cap-req","id":"{}","op":"cua","payload":{{"action":"call","tool":"click","args":{{"x":1}}}}}})", id));
    for (;;) {
      auto m = peer->Next(60s);
      if (!m) return 0;
      if (m->data.find(R"("type":"cap-resp")") == std::string::npos || m->data.find(id) == std::string::npos) continue;
      if (m->data.find(R"("error")") != std::string::npos) return 0;
      return m->data.size();
    }
  };
  if (!roundTrip()) failed++;  // starts the driver
  double tunnelSmall = bench::best(3, [&] {
    for (int i = 0; i < calls; i++)
      if (!roundTrip()) failed++;
  });
  setControl(fmt::format("FAKE_CUA_BIG={}\n", mib << 20));
  double tunnelBig = bench::best(5, [&] {
    if (roundTrip() < (mib << 20)) failed++;
  });

  std::error_code ec;
  fs::remove_all(dir, ec);

  std::printf("%d small calls: through the tunnel %.1f ms, straight to the driver %.1f ms: ratio %.2f (+%.3f ms a call)\n",
              calls, tunnelSmall, directSmall, tunnelSmall / directSmall, (tunnelSmall - directSmall) / calls);
  std::printf("the same calls through the driver client alone: %.1f ms: ratio %.2f\n", clientSmall,
              clientSmall / directSmall);
  std::printf("one %zu MiB result: through the client and the tunnel %.1f ms, the line read from the pipe %.1f ms: ratio %.2f\n",
              mib, tunnelBig, directBig, tunnelBig / directBig);
  if (failed) std::printf("failures: %d\n", failed);
  return failed ? 1 : 0;
}
