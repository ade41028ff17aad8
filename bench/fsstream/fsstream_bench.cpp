// Reading a file through a tunnel file stream end to end (frame texts in and out as the tunnel
// makes them, Base64 decoded on the platform's side), as a ratio to copying the same file
// locally; uploading it back in 8 MiB chunks; and the Base64 framing alone, which both are
// measured against.
// Usage: fsstream_bench [MiB]   (default 256)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "bench/common/farside.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/sha256.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  std::FILE* sink = std::fopen((dir / "tunnel.bin").string().c_str(), "wb");
  bool answered = true;
  double tunnelTime;
  {
    bench::FarSide far(bench::ShareDeps(dir.string()));
    auto t1 = Clock::now();
    for (size_t off = 0; off < size; off += 2097152) {
      std::string url = "/read?path=" + bench::QueryEscape(src) + "&offset=" + std::to_string(off) + "&len=2097152";
      auto r = far.Request("GET", url, {}, [sink](std::string_view d) { std::fwrite(d.data(), 1, d.size(), sink); });
      answered = answered && r.status == 200;
    }
    tunnelTime = seconds(Clock::now() - t1);
  }
  std::fclose(sink);
  size_t received = fs::file_size(dir / "tunnel.bin");

  // The same file uploaded through a tunnel file stream in 8 MiB chunks, 32 KiB a frame, as
  // the platform sends it (the first 512 MiB: the largest upload of one file).
  bool uploaded = false;
  double uploadTime = 0;
  const size_t upSize = std::min<size_t>(size, 536870912);
  {
    std::string digest;
    if (auto f = sys::FileReader::Open(src)) digest = sys::Sha256File(*f, int64_t(upSize)).value_or("");
    bench::FarSide far(bench::ShareDeps(dir.string()));
    std::ifstream in(src, std::ios::binary);
    std::string dst = (dir / "up.bin").string();
    auto t1 = Clock::now();
    auto init = far.Request("POST", fmt::format("/put/init?path={}&size={}&digest={}", bench::QueryEscape(dst), upSize, digest));
    auto j = nlohmann::json::parse(init.body, nullptr, false);
    if (init.status == 200 && j.is_object()) {
      std::string id = j["upload_id"].get<std::string>();
      bool chunksOK = true;
      for (size_t off = 0; off < upSize && chunksOK; off += 8388608) {
        size_t left = std::min<size_t>(8388608, upSize - off);
        auto body = [&in, &left]() {
          std::string piece(std::min<size_t>(left, 32768), '\0');
          if (!piece.empty()) in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
          left -= piece.size();
          return piece;
        };
        chunksOK = far.Request("POST", fmt::format("/put/chunk?upload_id={}&offset={}", id, off), body).status == 200;
      }
      uploaded = chunksOK && far.Request("POST", "/put/commit?upload_id=" + id).status == 200;
    }
    uploadTime = seconds(Clock::now() - t1);
  }

  // The framing alone, as the tunnel does it: 32 KiB pieces into "proxy-data" frame texts,
  // against a plain copy.
  std::string data(size, 'x');
  std::string piece(32768, '\0');
  auto t2 = Clock::now();
  size_t frameBytes = 0;
  for (size_t off = 0; off < size; off += piece.size()) {
    tunnel::Frame f;
    f.type = "proxy-data";
    f.id = "x";
    f.payload = tunnel::DumpJSON(nlohmann::ordered_json{{"b64", base64::Encode(std::string_view(data).substr(off, 32768))}});
    frameBytes += tunnel::EncodeFrame(f)->size();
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
  bool same = answered && received == size;
  std::printf("file: %zu MiB, tunnel bytes %s\n", mib, same ? "complete" : "INCOMPLETE");
  std::printf("tunnel read / local copy: %.2fx (%.0f MiB/s vs %.0f MiB/s)\n", tunnelTime / copyTime, mib / tunnelTime, mib / copyTime);
  std::printf("base64 + JSON frame text: %.0f MiB/s of payload (%.2fx a plain copy; %.2f frame bytes per byte)\n", mib / frameTime,
              frameTime / memcpyTime, static_cast<double>(frameBytes) / static_cast<double>(size));
  const double upMiB = static_cast<double>(upSize >> 20);
  std::printf("upload of %.0f MiB in 8 MiB chunks: %.0f MiB/s, %s\n", upMiB, upMiB / uploadTime, uploaded ? "committed" : "FAILED");
  // Both goals are a share of the framing figure of this same run, in MiB/s.
  auto goal = [&](const char* what, double mibPerSecond) {
    double share = mibPerSecond / (mib / frameTime);
    std::printf("%s: %.0f %% of the framing figure (goal >= 50 %%: %s)\n", what, share * 100, share >= 0.5 ? "met" : "not met");
  };
  goal("tunnel read", mib / tunnelTime);
  goal("upload", upMiB / uploadTime);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return same && uploaded ? 0 : 1;
}
