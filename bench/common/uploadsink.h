#pragma once
// A loopback HTTP sink for upload benchmarks, and how far resident memory grows while one runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts uploads one after another, reads each body whole and answers the library's success
// (or what reply says).
class Sink {
 public:
  // reply: the JSON body answered to a request of that head (request line and headers).
  explicit Sink(std::function<std::string(const std::string& head)> reply = {}) : reply_(std::move(reply)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<uint64_t> received{0};  // the last body's length
  std::atomic<uint64_t> largest{0};   // the longest body's length

 private:
  void serve() {
    std::vector<char> buf(1 << 20);
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      asio::streambuf head;
      size_t n = asio::read_until(s, head, "\r\n\r\n", ec);
      if (ec) continue;
      std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
      head.consume(n);
      uint64_t want = 0;
      for (const char* key : {"\r\nContent-Length:", "\r\ncontent-length:"})
        if (size_t at = text.find(key); at != std::string::npos) want = std::stoull(text.substr(at + std::strlen(key)));
      uint64_t got = head.size();
      while (got < want) {
        size_t r = s.read_some(asio::buffer(buf.data(), std::min<uint64_t>(buf.size(), want - got)), ec);
        if (ec) break;
        got += r;
      }
      received = got;
      if (got > largest) largest = got;
      const std::string body = reply_ ? reply_(text) : R"({"ok":true,"name":"x.bin","folder":"f"})";
      const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(s, asio::buffer(res), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  std::function<std::string(const std::string&)> reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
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
