// The share inbox: saving a shared file to a loopback sink as a ratio to a plain upload of the
// same bytes from memory to that sink (written straight to its socket) (and how far resident memory grows meanwhile); one poll
// with 1,000 non-entries in "Ready" and ten items in "Done" as a ratio to listing those folders.
// Usage: inbox_bench [MiB]   (default 1024)
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "bench/common/best.h"
#include "bench/common/uploadsink.h"
#include "cmd/desktop/inbox.h"
#include "cmd/desktop/inbox_actions.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/http.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using bench::residentGrowthKiB;
using bench::Sink;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const uint64_t size = uint64_t{mib} << 20;
  const std::string dir = sys::path::Join(sys::TempDir(), "zum-inbox-bench-" + std::to_string(std::random_device{}()));
  const std::string root = sys::path::Join(dir, "Inbox");
  for (const char* sub : {"Ready", "Pending", "Done"}) (void)sys::MakeDirs(sys::path::Join(root, sub));
  const std::string name = "share-b~big.bin";
  bench::WriteNoiseFile(sys::path::Join({root, "Pending", name}), mib);

  Sink sink;
  desktop::InboxHooks hooks;
  hooks.root = [root]() -> zum::Result<std::string> { return root; };
  desktop::Inbox inbox(hooks);
  desktop::InboxActionDeps deps;
  deps.env = [](const char* k) { return std::string(k) == "ZUM_DEV_PLAIN" ? "1" : ""; };
  deps.creds = [&sink] { return std::optional<desktop::PlatformCreds>({"127.0.0.1:" + std::to_string(sink.Port()), "t"}); };
  deps.http = sys::HttpDo;
  desktop::InboxActions actions(inbox, deps);

  // Ours: the pending file saved to the library, streamed from disk; the best of three runs.
  std::string reply;
  double saveTime = 0;
  bool saved = true;
  long grownKiB = 0;
  for (int run = 0; run < 3; ++run) {
    double t = 0;
    grownKiB = std::max(grownKiB, residentGrowthKiB([&] {
      auto t0 = Clock::now();
      reply = actions.SaveToLibrary(name);
      t = seconds(Clock::now() - t0);
    }));
    saveTime = run == 0 ? t : std::min(saveTime, t);
    saved = saved && reply.find(R"("ok":true)") != std::string::npos && sink.received == size;
  }

  // Reference: the same bytes written from memory (read back from the page cache) straight to
  // the same sink over one socket, with the same request line and headers.
  std::string body = *sys::ReadFile(sys::path::Join({root, "Pending", name}));
  const std::string head = "POST /api/local/share-file?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  bool plainOK = true;
  double plainTime = 1e99;
  for (int run = 0; run < 3; ++run) {
    auto t1 = Clock::now();
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(sink.Port())), ec);
    // Large writes: asio's own write goes 64 KiB at a time.
    for (std::string_view part : {std::string_view(head), std::string_view(body)}) {
      while (!ec && !part.empty()) {
        size_t n = s.write_some(asio::buffer(part.data(), std::min<size_t>(part.size(), 4 << 20)), ec);
        part.remove_prefix(n);
      }
    }
    asio::streambuf answer;
    if (!ec) asio::read(s, answer, ec);  // to the sink's close
    std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    plainOK = plainOK && text.starts_with("HTTP/1.1 200") && sink.received == size;
    plainTime = std::min(plainTime, seconds(Clock::now() - t1));
  }
  body.clear();
  body.shrink_to_fit();

  // One poll against listing the folders it reads.
  (void)sys::testing::RemoveAll(sys::path::Join(root, "Pending"));
  for (int i = 0; i < 1000; ++i) {
    std::ofstream(sys::path::Join({root, "Ready", "note-" + std::to_string(i) + ".txt"})) << "x";
  }
  for (int i = 0; i < 10; ++i) std::ofstream(sys::path::Join({root, "Done", "d" + std::to_string(i) + ".zip"})) << "x";
  const double pollTime = bench::best(20, [&] { inbox.Poll(); });
  const double listTime = bench::best(20, [&] {
    (void)sys::ReadDir(sys::path::Join(root, "Ready"));
    (void)sys::ReadDir(sys::path::Join(root, "Done"));
  });

  std::printf("file: %zu MiB, streamed upload %s, plain upload %s\n", mib, saved ? "complete" : "INCOMPLETE",
              plainOK ? "complete" : "INCOMPLETE");
  const double ratio = saveTime / plainTime;
  std::printf("save to library / plain upload from memory: %.2fx (%.0f MiB/s vs %.0f MiB/s)\n", ratio, mib / saveTime,
              mib / plainTime);
  std::printf("resident memory grew by %.1f MiB while saving\n", grownKiB / 1024.0);
  std::printf("one poll / listing Ready and Done: %.2fx (%.3f ms vs %.3f ms)\n", pollTime / listTime, pollTime, listTime);
  std::printf("goal: save <= 1.2x a plain upload: %s\n", ratio <= 1.2 ? "met" : "NOT met");
  std::printf("goal: resident memory grows < 32 MiB: %s\n", grownKiB < 32 * 1024 ? "met" : "NOT met");
  (void)sys::testing::RemoveAll(dir);
  return saved && plainOK ? 0 : 1;
}
