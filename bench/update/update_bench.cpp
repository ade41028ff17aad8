// The update's download (downloadAt: streamed to disk and hashed in one pass) of a package from a
// loopback server, as a ratio to a plain download into a file followed by `sha256sum`, and how
// much the peak memory grows meanwhile.
// Usage: update_bench [MiB]   (default 256). Run it with scripts/bench update.
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/common/best.h"
#include "cmd/desktop/update.h"
#include "pkg/sys/http.h"
#include "pkg/sys/sha256.h"
#include "pkg/testkit/rawhttp.h"

namespace fs = std::filesystem;
using bench::best;

namespace {

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// Starts a new peak: the high-water mark is set back to the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
  std::string body(mib << 20, '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&body[i], &v, 8);
  }
  const std::string digest = sys::Sha256Hex(body);
  // Serves the package from memory: the server adds nothing to the peak.
  testkit::RawHttpServer srv([&body](const std::string&, const testkit::RawHttpServer::Send& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    send(body);
  });
  const std::string url = srv.URL("/pkg.exe");
  const fs::path dir = fs::temp_directory_path() / ("zum-bench-update-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);

  // Reference: the same client into a file, then sha256sum of the file.
  const std::string plain = (dir / "plain.exe").string();
  bool plainOK = true;
  double reference = best(3, [&] {
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    sys::HttpRequest req;
    req.url = url;
    req.timeout = std::chrono::minutes(10);
    req.noProxy = true;
    req.sink = [f](std::string_view chunk) -> zum::Status {
      if (std::fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) return zum::Fail("write failed");
      return {};
    };
    auto r = sys::HttpDo(req);
    std::fclose(f);
    plainOK = plainOK && r && r->status == 200;
    plainOK = plainOK && std::system(("sha256sum " + plain + " >/dev/null").c_str()) == 0;
  });

  desktop::UpdateDeps deps;
  deps.http = sys::HttpDo;
  deps.tempDir = [&] { return dir.string(); };
  bool oursOK = true;
  long grew = 0;
  double ours = best(3, [&] {
    const long before = statusKiB("VmRSS:");
    resetPeak();
    auto r = desktop::downloadAt(deps, url, digest);
    grew = std::max(grew, statusKiB("VmHWM:") - before);
    oursOK = oursOK && r.has_value();
    if (r) fs::remove_all(fs::path(*r).parent_path());
  });
  fs::remove_all(dir);

  const double ratio = ours / reference;
  const double grewMiB = grew / 1024.0;
  std::printf("package %zu MiB; download + sha256sum %.0f ms; downloadAt %.0f ms; ratio %.2f; peak memory grew %.1f MiB\n",
              mib, reference, ours, ratio, grewMiB);
  const bool fast = ratio <= 1.0, small = grewMiB < 16;
  std::printf("goal: one pass no slower than download then sha256sum: %s\n", fast ? "met" : "NOT MET");
  std::printf("goal: peak memory grows under 16 MiB: %s\n", small ? "met" : "NOT MET");
  if (!plainOK || !oursOK) {
    std::printf("a download failed\n");
    return 1;
  }
  return fast && small ? 0 : 1;
}
