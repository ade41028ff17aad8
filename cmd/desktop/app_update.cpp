// The App's side of self-update: the checks for the page and the tray, the background loop and
// the upgrade itself.
#include <fmt/format.h>

#include "cmd/desktop/app.h"
#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/sys/env.h"

namespace desktop {

namespace {

// Drops a single leading "v" for display: "v1.4.0" becomes "1.4.0", and an empty or bare version
// comes back unchanged.
std::string withoutV(std::string v) {
  if (v.starts_with('v')) v.erase(0, 1);
  return v;
}

}  // namespace

// Built anew for each check or upgrade; without an injected temp folder hook it falls back to
// sys::TempDir.
UpdateDeps App::updateDeps() {
  UpdateDeps u;
  u.http = d_.http;
  u.tempDir = d_.tempDir ? d_.tempDir : std::function<std::string()>(sys::TempDir);
  return u;
}

// Failures travel in info.Error, with Current already filled in, so a caller tests Error before it
// reads Latest or HasNew. The host is copied under mu_ and the lock is released before the fetch,
// so a slow network holds up nobody who needs the settings.
UpdateInfo App::CheckUpdate() {
  UpdateInfo info;
  info.Current = withoutV(d_.version());
  std::string host;
  {
    std::lock_guard lk(mu_);
    host = settings_.Base;
  }
  if (text::Trim(host).empty()) {
    info.Error = texts::kUpdateNoPlatform;
    return info;
  }
  auto m = fetchDesktopManifest(updateDeps(), d_.env, host);
  if (!m) {
    info.Error = m.error().message;
    return info;
  }
  info.Latest = withoutV(m->stable);
  // Compares the versions as they were given; only the fields for display lose their "v".
  info.HasNew = verLess(d_.version(), m->stable);
  return info;
}

UpdateInfo App::LatestUpdate() {
  std::lock_guard lk(mu_);
  return latest_;
}

// Returns true only when a newer version exists. A failed check returns before latest_ is written,
// so the last good result stays available to LatestUpdate and the tray.
bool App::CheckQuiet() {
  UpdateInfo info = CheckUpdate();
  if (!info.Error.empty()) {
    DebugLog(fmt::format(fmt::runtime(texts::kLogQuietCheckFailed), info.Error));
    return false;
  }
  {
    std::lock_guard lk(mu_);
    latest_ = info;
  }
  if (info.HasNew) {
    DebugLog(fmt::format(fmt::runtime(texts::kLogNewVersion), info.Latest, info.Current));
    if (d_.trayUpdateAvailable) d_.trayUpdateAvailable(info.Latest);
    return true;
  }
  DebugLog(fmt::format(fmt::runtime(texts::kLogUpToDate), info.Current));
  return false;
}

void App::checkAndAnnounce() {
  if (!CheckQuiet()) return;
  const std::string v = LatestUpdate().Latest;
  if (v.empty()) return;
  bool announce = false;
  {
    std::lock_guard lk(mu_);
    if (v != announcedVersion_) {
      announcedVersion_ = v;
      announce = true;
    }
  }
  if (!announce) {
    DebugLog(fmt::format(fmt::runtime(texts::kLogAnnounced), v));
    return;
  }
  if (d_.notify) d_.notify(BrandTitle(d_.env), fmt::format(fmt::runtime(texts::kNewVersionNotice), v));
}

void App::StartAutoUpdate() {
  // The context is tested first: a call that comes too early returns without using up
  // autoUpdateOnce_, and a later call can still start the loop.
  if (!ctx_.load() || autoUpdateOnce_.exchange(true)) return;
  d_.spawn([this] {
    // The first check runs at once, the later ones after each full sleep; a false from Sleep ends
    // the task.
    do checkAndAnnounce();
    while (life_.Sleep(d_.updateEvery));
  });
}

zum::Status App::PerformUpdate() {
  if (upgrading_.exchange(true)) return zum::Fail(texts::kUpgradeRunning);
  auto st = performUpdate();
  // After a hand-off the program is quitting: no second upgrade starts meanwhile.
  if (!st) upgrading_ = false;
  return st;
}

// Expects the caller to hold upgrading_, which it neither sets nor clears. It fetches the manifest
// itself and ignores latest_, and the cheap refusals all come before the download.
zum::Status App::performUpdate() {
  std::string host;
  {
    std::lock_guard lk(mu_);
    host = settings_.Base;
  }
  if (text::Trim(host).empty()) return zum::Fail(texts::kUpgradeNoPlatform);
  const UpdateDeps deps = updateDeps();
  auto m = fetchDesktopManifest(deps, d_.env, host);
  if (!m) return std::unexpected(m.error());
  if (!verLess(d_.version(), m->stable)) return zum::Fail(texts::kUpToDate);
  if (!d_.dispatchUpdate) return zum::Fail(texts::kNoInstallHere);
  if (!m->windows) return zum::Fail(texts::kNoWindowsPackage);
  // Only a Windows program is ever started: an archive saved as update.exe would not run.
  const std::string url = resolvePkgURL(host, m->windows->url);
  if (pkgFileName(url) != "update.exe") return zum::Fail(texts::kNotWindowsInstaller + url);
  auto pkg = downloadVerified(deps, m->windows->url, m->windows->sha256, host);
  if (!pkg) return std::unexpected(pkg.error());
  // The name was tested before the download and says nothing about the bytes, so the content is
  // tested as well.
  if (!IsWindowsProgram(*pkg)) return zum::Fail(texts::kNotWindowsInstaller + url);
  // A failed hand-off returns before SetQuitting, so the program keeps running and the caller can
  // release upgrading_.
  if (auto st = d_.dispatchUpdate(*pkg); !st) return st;
  SetQuitting();
  if (auto* w = ctx_.load()) w->Quit();
  return zum::Ok();
}

// Takes upgrading_ itself and calls performUpdate directly: PerformUpdate would find the flag
// already set and refuse.
void App::UpgradeFromTray() {
  // A click while an upgrade runs does nothing; the row shows that one's progress.
  if (upgrading_.exchange(true)) return;
  // Used for the progress text only; it is empty when no quiet check has succeeded yet.
  std::string latest;
  {
    std::lock_guard lk(mu_);
    latest = latest_.Latest;
  }
  if (d_.trayUpgradeStatus) d_.trayUpgradeStatus(fmt::format(fmt::runtime(texts::kUpgradeDownloading), latest));
  auto st = performUpdate();
  // Success leaves upgrading_ set, as in PerformUpdate, because the program is on its way out.
  if (st) return;
  upgrading_ = false;
  const std::string& err = st.error().message;
  DebugLog(fmt::format(fmt::runtime(texts::kLogUpgradeFailed), err));
  if (d_.trayUpgradeStatus) d_.trayUpgradeStatus(texts::kUpgradeFailed + err);
  if (d_.notify) d_.notify(BrandTitle(d_.env), texts::kUpgradeFailed + err);
}

}  // namespace desktop
