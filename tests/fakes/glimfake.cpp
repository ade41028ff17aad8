// Stands in for glimcast. Every run appends to GLIMFAKE_LOG (when set) one line "run pid=<pid>",
// then "arg=<argument>" per argument and "env <NAME>=<value>" for LIVEKIT_URL and LIVEKIT_TOKEN
// (absent ones are not written), then "logged".
//   --list-sources   prints GLIMFAKE_SOURCES (default "[]") and a line feed, or hangs when
//                    GLIMFAKE_SOURCES_HANG=1; exits with GLIMFAKE_EXIT (default 0)
//   anything else    (a share, --publish-audio) writes the recording that GLIMFAKE_MP4 names at
//                    the path after --record-mp4: "complete" (ftyp and moov), "truncated"
//                    (ftyp and mdat), else none; then GLIMFAKE_STDERR to standard error ("\n" a
//                    line feed); then exits with GLIMFAKE_EXIT when set (after GLIMFAKE_LIFE_MS
//                    milliseconds, when given), else stays alive until it is ended.
//                    GLIMFAKE_IGNORE_TERM=1 ignores a polite request to end (SIGTERM). While
//                    alive it rewrites GLIMFAKE_HEARTBEAT (when set) with a counter every 100 ms.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/fakes/fakeio.h"

namespace {

long pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

std::string box(const std::string& type, const std::string& body) {
  const size_t n = 8 + body.size();
  std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + type + body;
}

void writeRecording(const std::string& path, const std::string& kind) {
  const std::string ftyp = box("ftyp", std::string("isom\0\0\2\0isomiso2", 16));
  if (kind == "complete") fakeio::writeFile(path, ftyp + box("mdat", std::string(64, 'x')) + box("moov", std::string(32, 'm')));
  else if (kind == "truncated") fakeio::writeFile(path, ftyp + box("mdat", std::string(64, 'x')));
}

void log(const std::vector<std::string>& args) {
  const std::string path = fakeio::env("GLIMFAKE_LOG");
  if (path.empty()) return;
  std::string text = "run pid=" + std::to_string(pid()) + "\n";
  for (size_t i = 1; i < args.size(); ++i) text += "arg=" + args[i] + "\n";
  for (const char* name : {"LIVEKIT_URL", "LIVEKIT_TOKEN"}) {
#ifdef _WIN32
    std::wstring wname(name, name + std::strlen(name));
    const bool set = _wgetenv(wname.c_str()) != nullptr;
#else
    const bool set = std::getenv(name) != nullptr;
#endif
    if (set) text += std::string("env ") + name + "=" + fakeio::rawEnv(name) + "\n";
  }
  fakeio::writeFile(path, text + "logged\n", true);
}

[[noreturn]] void stayAlive() {
  const std::string beat = fakeio::env("GLIMFAKE_HEARTBEAT");
  for (long n = 0;; ++n) {
    if (!beat.empty()) fakeio::writeFile(beat, std::to_string(n));
    fakeio::sleepMs(100);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fakeio::binaryOutput();
  const auto args = fakeio::args(argc, argv);
  if (fakeio::env("GLIMFAKE_IGNORE_TERM") == "1") std::signal(SIGTERM, SIG_IGN);
  log(args);
  const std::string exitText = fakeio::env("GLIMFAKE_EXIT");
  const int code = exitText.empty() ? 0 : std::atoi(exitText.c_str());

  if (args.size() == 2 && args[1] == "--list-sources") {
    if (fakeio::env("GLIMFAKE_SOURCES_HANG") == "1") stayAlive();
    const std::string sources = fakeio::env("GLIMFAKE_SOURCES");
    std::fputs(((sources.empty() ? "[]" : fakeio::unescape(sources)) + "\n").c_str(), stdout);
    return code;
  }

  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--record-mp4") writeRecording(args[i + 1], fakeio::env("GLIMFAKE_MP4"));
  if (auto text = fakeio::env("GLIMFAKE_STDERR"); !text.empty()) {
    const std::string out = fakeio::unescape(text);
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  if (auto life = fakeio::env("GLIMFAKE_LIFE_MS"); !life.empty()) fakeio::sleepMs(std::atol(life.c_str()));
  if (!exitText.empty()) return code;
  stayAlive();
}
