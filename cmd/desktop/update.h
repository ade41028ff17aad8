#pragma once
// Self-update: the manifest and its addresses, version comparison, the verified download of the
// Windows package and the hand-off to the script that starts it once we have exited.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/desktop/model.h"
#include "pkg/base/error.h"
#include "pkg/sys/http.h"

namespace desktop {

// The update check's result for the page and the tray.
struct UpdateInfo {
  std::string Current, Latest;
  bool HasNew = false;
  std::string Error;
  bool operator==(const UpdateInfo&) const = default;
};
nlohmann::ordered_json UpdateInfoJSON(const UpdateInfo& u);

// Up to three dot-separated numbers, one leading "v" removed; each part is read by its leading
// digits and a missing or unreadable one is 0 ("2.5.1-beta" is 2.5.1, "" is 0.0.0).
struct Ver3 {
  long long major = 0, minor = 0, patch = 0;
  auto operator<=>(const Ver3&) const = default;
};
Ver3 parseVer3(std::string_view v);
bool verLess(std::string_view a, std::string_view b);

struct DesktopPkg {
  std::string url, sha256;
};
struct DesktopManifest {
  std::string stable, min;
  std::optional<DesktopPkg> windows;
};
// The first JSON value of body; whatever follows it is ignored.
zum::Result<DesktopManifest> DecodeManifest(std::string_view body);

// The host that the built-in manifest address names (a build setting).
std::string_view DownloadHost();
// The platform's host without scheme and final "/", for its "static." host.
zum::Result<std::string> staticHost(std::string_view host);
// Where the manifest is looked for, in order.
std::vector<std::string> desktopManifestURLs(const EnvLookup& env, std::string_view host);
// A package "url" that is a path lies on the platform's static host.
std::string resolvePkgURL(std::string_view host, std::string_view url);
// "update" + the package's known extension, else "update.exe".
std::string pkgFileName(std::string_view url);

// The network and the file system as the update uses them; tests shorten the time limits.
struct UpdateDeps {
  std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)> http;
  std::function<std::string()> tempDir;
  std::chrono::milliseconds manifestTimeout{15000};
  std::chrono::milliseconds downloadTimeout{10 * 60 * 1000};
};

// The manifest at one address; an address must be https, or http to a loopback host.
zum::Result<DesktopManifest> fetchManifestAt(const UpdateDeps& deps, const std::string& url);
using ManifestFetch = std::function<zum::Result<DesktopManifest>(const std::string& url)>;
// The first manifest that one of urls gives, else the last failure.
zum::Result<DesktopManifest> fetchFirstManifest(const std::vector<std::string>& urls, const ManifestFetch& fetch);
zum::Result<DesktopManifest> fetchDesktopManifest(const UpdateDeps& deps, const EnvLookup& env, std::string_view host);

// Downloads url into a new folder "corvane-update-…" of the temporary folder, hashing it on the
// way; answers the package's path when its SHA-256 is sha256 (any case). A mismatch removes the
// folder; other failures leave it with whatever arrived.
zum::Result<std::string> downloadAt(const UpdateDeps& deps, const std::string& url, const std::string& sha256);
zum::Result<std::string> downloadVerified(const UpdateDeps& deps, const std::string& url, const std::string& sha256,
                                          std::string_view host);

// Whether the file starts like a Windows program: "MZ", and "PE\0\0" where its header says.
bool IsWindowsProgram(const std::string& path);

// The script that starts the installer once we are gone; it names no path, so it runs in the
// package's folder.
std::string UpdaterScript();
using DetachedStart = std::function<zum::Status(const std::vector<std::string>& argv, const std::string& cwd)>;
// Writes the script next to the package ("update.exe") and starts shell /c on it there.
zum::Status dispatchWindowsUpdate(const std::string& pkgPath, const std::string& shell, const DetachedStart& start);

}  // namespace desktop
