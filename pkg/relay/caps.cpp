#include <algorithm>

#include <fmt/format.h>

#include "pkg/cua/cua.h"
#include "pkg/relay/internal.h"
#include "pkg/relay/relay.h"
#include "pkg/shellenv/shellenv.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace relay {

namespace {

#ifdef _WIN32
constexpr const char* kGlimcastFile = "glimcast.exe";
#else
constexpr const char* kGlimcastFile = "glimcast";
#endif

// The Windows program always asks for the Windows list.
std::vector<std::string> capabilitiesFor(std::string_view system) {
  std::vector<std::string> caps = {"exec", "port", "fs"};
  const bool windowsOrMac = system == "windows" || system == "darwin";
  if (windowsOrMac) caps.push_back("screenshot");  // screenshotImplemented
  if (windowsOrMac || system == "linux") caps.push_back("cua");  // cua Implemented
  if (windowsOrMac) caps.push_back("screen-publish");  // screenPublishImplemented
  if (glimcastBin()) caps.push_back("screen-sources");  // screenPublishPresent
  if (system == "darwin") caps.push_back("meeting-audio");  // meetingAudioImplemented
  return caps;
}

std::vector<std::string> without(std::vector<std::string> caps, std::string_view name) {
  std::erase(caps, std::string(name));
  return caps;
}

}  // namespace

zum::Result<std::string> glimcastBin() {
  if (auto fromEnv = sys::Getenv("GLIMCAST_BIN"); !fromEnv.empty()) {
    if (sys::Lstat(fromEnv)) return fromEnv;
    return zum::Fail(fmt::format(texts::kGlimcastMissing, fromEnv));
  }
  if (auto exe = sys::ExecutablePath()) {
    std::string beside = sys::path::Join(sys::path::Dir(*exe), kGlimcastFile);
    if (sys::Stat(beside)) return beside;
  }
  if (auto found = shellenv::LookPath("glimcast")) return *found;
  return zum::Fail(texts::kGlimcastNotFound);
}

std::vector<std::string> Capabilities() {
  auto caps = capabilitiesFor("windows");
  if (!cua::Present()) caps = without(std::move(caps), "cua");
  if (!glimcastBin()) caps = without(std::move(caps), "screen-publish");
  return caps;
}

}  // namespace relay
