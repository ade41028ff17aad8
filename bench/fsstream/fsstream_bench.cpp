// Reading a file through a tunnel file stream end to end (frames in, Base64 decoded on the
// far side), as a ratio to copying the same file locally; and the Base64 framing alone.
// Usage: fsstream_bench [MiB]   (default 256)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "pkg/base/base64.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/proxy/proxy.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') out.push_back(static_cast<char>(c));
    else {
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  size_t size = mib << 20;
  fs::path dir = fs::temp_directory_path() / ("zum-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  std::string src = (dir / "src.bin").string();
  {
    std::ofstream out(src, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < mib; i++) {
      for (auto& c : block) c = static_cast<char>(rng());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  // Reference: a local copy through 1 MiB buffers.
  auto t0 = Clock::now();
  {
    std::ifstream in(src, std::ios::binary);
    std::ofstream out((dir / "copy.bin").string(), std::ios::binary);
    std::string buf(1 << 20, '\0');
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      out.write(buf.data(), in.gcount());
  }
  double copyTime = seconds(Clock::now() - t0);

  // Through the tunnel: "/read" slices of 2 MiB, one file stream each.
  fsserver::Deps deps;
  std::string root = dir.string();
  deps.activeShares = [root] { return std::vector<std::string>{root}; };
  deps.expandHome = [](const std::string& p) { return p; };
  deps.resolvePathLoose = [](const std::string&, const std::string& p) -> zum::Result<std::string> { return p; };
  deps.lookPath = [](const std::string&) -> zum::Result<std::string> { return zum::Fail("none"); };
  deps.startSearch = [](const std::vector<std::string>&, const std::string&) -> zum::Result<std::unique_ptr<fsserver::SearchProcess>> {
    return zum::Fail("none");
  };
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false, acked = false;
  std::ofstream sink((dir / "tunnel.bin").string(), std::ios::binary);
  size_t received = 0;
  proxy::Hooks h;
  h.fsHandler = [&] { return fsserver::NewHandler(deps); };
  h.send = [&](const proxy::OutFrame& f) {
    std::string text = nlohmann::json{{"type", f.type}, {"id", f.id}, {"payload", f.payload ? *f.payload : nullptr}}.dump();
    auto parsed = nlohmann::json::parse(text);  // the far side reads the frame
    std::lock_guard lk(mu);
    if (f.type == "proxy-data") {
      auto bytes = base64::Decode(parsed["payload"]["b64"].get<std::string>());
      sink.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      received += bytes->size();
    } else if (f.type == "proxy-ack") {
      acked = true;
    } else if (f.type == "proxy-end") {
      ended = true;
    }
    cv.notify_all();
  };
  auto t1 = Clock::now();
  {
    proxy::Hub hub(h);
    for (size_t off = 0, i = 0; off < size; off += 2097152, i++) {
      std::string id = fmt::format("b{}", i);
      {
        std::lock_guard lk(mu);
        acked = ended = false;
      }
      hub.HandleFrame({"proxy-open", id, {{"host", "local.fs"}, {"port", 0}}});
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return acked; });
      }
      std::string url = "/read?path=" + escape(src) + "&offset=" + std::to_string(off) + "&len=2097152";
      hub.HandleFrame({"proxy-http", id, {{"method", "GET"}, {"url", url}}});
      hub.HandleFrame({"proxy-req-end", id, {{"err", ""}}});
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ended; });
    }
  }
  sink.close();
  double tunnelTime = seconds(Clock::now() - t1);

  // The framing alone: 32 KiB pieces into "proxy-data" frame texts, against a plain copy.
  std::string data(size, 'x');
  std::string piece(32768, '\0');
  auto t2 = Clock::now();
  size_t frameBytes = 0;
  for (size_t off = 0; off < size; off += piece.size()) {
    std::string text = nlohmann::json{{"type", "proxy-data"}, {"id", "x"}, {"payload", {{"b64", base64::Encode(std::string_view(data).substr(off, 32768))}}}}.dump();
    frameBytes += text.size();
  }
  double frameTime = seconds(Clock::now() - t2);
  auto tb = Clock::now();
  size_t b64Bytes = 0;
  for (size_t off = 0; off < size; off += piece.size()) b64Bytes += base64::Encode(std::string_view(data).substr(off, 32768)).size();
  double b64Time = seconds(Clock::now() - tb);
  auto t3 = Clock::now();
  for (size_t off = 0; off < size; off += piece.size()) std::copy(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + 32768), piece.begin());
  double memcpyTime = seconds(Clock::now() - t3);

  std::printf("base64 alone: %.0f MiB/s (%.2fx a plain copy)\n", mib / b64Time, b64Time / memcpyTime);
  bool same = received == size && fs::file_size(dir / "tunnel.bin") == size;
  std::printf("file: %zu MiB, tunnel bytes %s\n", mib, same ? "complete" : "INCOMPLETE");
  std::printf("tunnel read / local copy: %.2fx (%.0f MiB/s vs %.0f MiB/s)\n", tunnelTime / copyTime, mib / tunnelTime, mib / copyTime);
  std::printf("base64 + JSON frame text: %.0f MiB/s of payload (%.2fx a plain copy; %.2f frame bytes per byte)\n", mib / frameTime,
              frameTime / memcpyTime, static_cast<double>(frameBytes) / static_cast<double>(size));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return same ? 0 : 1;
}
