// Meeting recordings: uploading one recording (journal, upload streamed from disk, attachment)
// to a loopback sink as a ratio of its throughput to a plain libcurl upload of the same file to
// the same sink, and how far resident memory grows meanwhile.
// Usage: recupload_bench [MiB]   (default 200)
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench/common/uploadsink.h"
#include "cmd/desktop/recordings.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/http.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

using Clock = std::chrono::steady_clock;

namespace {

// Uploads one generated noise file to a loopback sink three times through desktop::Recordings and
// three times through a bare libcurl POST, alternating so that both meet similar machine
// conditions. The fastest run of each gives the throughput ratio, while memory growth is measured
// around the Recordings call alone and its worst run counts. An upload is complete only if the
// call succeeded and the sink's counter matches the file size. Incomplete uploads fail the
// program; missed goals are only printed.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t readFile(char* buf, size_t size, size_t n, void* f) { return std::fread(buf, size, n, static_cast<std::FILE*>(f)); }
// Claims the whole reply as consumed, since libcurl aborts the transfer on any other count;
// without this callback the reply would go to stdout.
size_t dropReply(char*, size_t size, size_t n, void*) { return size * n; }

// The reference: libcurl posting the file from a FILE* with its length, no "Expect" wait.
bool plainUpload(const std::string& url, const std::string& path, uint64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // A header name with nothing after the colon makes libcurl leave that header out.
  h = curl_slist_append(h, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readFile);
  curl_easy_setopt(c, CURLOPT_READDATA, f);
  // Gives the body length up front; the _LARGE option takes a curl_off_t, so files of 2 GiB and
  // more fit.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dropReply);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  long status = 0;
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the header list, so it can be freed only after the transfer.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  std::fclose(f);
  // The status needs its own check because libcurl by default returns CURLE_OK for HTTP error
  // replies too.
  return rc == CURLE_OK && status == 200;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  const uint64_t size = uint64_t{mib} << 20;
  const std::string dir = sys::path::Join(sys::TempDir(), "zum-recupload-bench-" + std::to_string(std::random_device{}()));
  (void)sys::MakeDirs(dir);
  const std::string path = sys::path::Join(dir, "meeting-42-20261217-101500.mp4");
  bench::WriteNoiseFile(path, mib);
  (void)sys::WriteFileAtomic(sys::path::Join(dir, "token"), "t");

  bench::Sink sink([](const std::string& target) {
    return target.find("/video-attach") != std::string::npos ? std::string("{}") : std::string(R"({"nodeId": 1})");
  });
  const std::string host = "127.0.0.1:" + std::to_string(sink.Port());
  desktop::RecordingDeps d;
  d.env = [](const char* k) { return std::string(k) == "ZUM_DEV_PLAIN" ? "1" : ""; };
  d.tokenFile = [dir] { return sys::path::Join(dir, "token"); };
  d.platformHost = [host] { return host; };
  // The file holds noise, not a real MP4, so this hook calls it complete whenever it can be
  // statted.
  d.mp4Complete = [](const std::string& p) {
    auto info = sys::Stat(p);
    return desktop::RecordingVerdict{bool(info), info ? int64_t(info->size) : 0, info ? "" : "gone"};
  };
  d.http = sys::HttpDo;
  d.brand = [] { return std::string("bench"); };
  desktop::Recordings rec(d);

  // Ours and the reference by turns, the best of three each.
  double ours = 1e99, plain = 1e99;
  bool oursOK = true, plainOK = true;
  long grownKiB = 0;
  for (int run = 0; run < 3; ++run) {
    // Cleared each round so that the size left by an earlier upload cannot pass the check below.
    sink.largest = 0;
    grownKiB = std::max(grownKiB, bench::residentGrowthKiB([&] {
      auto t0 = Clock::now();
      // The call stands left of && so that it still runs, and is timed, after a failed round.
      oursOK = rec.uploadMeetingRecording(42, path) && oursOK;
      ours = std::min(ours, seconds(Clock::now() - t0));
    }));
    oursOK = oursOK && sink.largest == size;
    auto t1 = Clock::now();
    plainOK = plainUpload("http://" + host + "/api/local/share-file?name=x.mp4", path, size) && plainOK;
    plain = std::min(plain, seconds(Clock::now() - t1));
    plainOK = plainOK && sink.received == size;
  }

  // Times divide the other way round from throughputs: 0.20 s plain against 0.25 s ours gives
  // 0.80x, which misses the 0.9 goal.
  const double ratio = plain / ours;  // throughput of ours over the reference's
  std::printf("file: %zu MiB, recording upload %s, plain libcurl upload %s\n", mib, oursOK ? "complete" : "INCOMPLETE",
              plainOK ? "complete" : "INCOMPLETE");
  std::printf("recording upload / plain libcurl upload, throughput: %.2fx (%.0f MiB/s vs %.0f MiB/s)\n", ratio, mib / ours,
              mib / plain);
  std::printf("resident memory grew by %.1f MiB at most while uploading\n", grownKiB / 1024.0);
  std::printf("goal: throughput >= 0.9x a plain libcurl upload: %s\n", ratio >= 0.9 ? "met" : "NOT met");
  std::printf("goal: resident memory grows < 16 MiB: %s\n", grownKiB < 16 * 1024 ? "met" : "NOT met");
  (void)sys::testing::RemoveAll(dir);
  return oursOK && plainOK ? 0 : 1;
}
