#pragma once
// A loopback HTTP sink for upload benchmarks, and how far resident memory grows while one runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/testkit/rawhttp.h"

namespace bench {

// Accepts uploads one after another, counts each body without keeping it and answers the
// library's success (or what reply says).
class Sink {
 public:
  // reply: the JSON body answered to a request for that target (path and query).
  explicit Sink(std::function<std::string(const std::string& target)> reply = {})
      : reply_(std::move(reply)),
        server_([this](const std::string& target, const testkit::RawHttpServer::Send& send) { answer(target, send); },
                [this](std::string_view piece) { got_ += piece.size(); }) {}
  int Port() const { return server_.Port(); }
  std::atomic<uint64_t> received{0};  // the last body's length
  std::atomic<uint64_t> largest{0};   // the longest body's length

 private:
  void answer(const std::string& target, const testkit::RawHttpServer::Send& send) {
    const uint64_t got = got_.exchange(0);
    received = got;
    if (got > largest) largest = got;
    const std::string body = reply_ ? reply_(target) : R"({"ok":true,"name":"x.bin","folder":"f"})";
    send(testkit::HttpReplyBytes(200, body, "Content-Type: application/json\r\n"));
  }
  std::function<std::string(const std::string&)> reply_;
  std::atomic<uint64_t> got_{0};  // the body so far of the request being read
  testkit::RawHttpServer server_;  // last: its thread ends before the members it uses go
};

inline long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The highest resident size while fn runs, less the one before.
template <class F>
long residentGrowthKiB(F&& fn) {
  const long before = residentKiB();
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak - before;
}

// A file of mib MiB of pseudo-random bytes (no two MiB alike), which no link compresses.
inline void WriteNoiseFile(const std::string& path, size_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(1);
  for (auto& c : block) c = static_cast<char>(rng());
  for (size_t i = 0; i < mib; i++) {
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace bench
