#pragma once
// The application object of zum-desktop: state, settings, deep links, pairing and the tunnel,
// and the methods the page and the tray call.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/desktop/model.h"
#include "cmd/desktop/platform.h"
#include "cmd/desktop/tray.h"
#include "cmd/desktop/update.h"
#include "pkg/base/cancel.h"
#include "pkg/base/taskgroup.h"
#include "pkg/sys/http.h"
#include "pkg/webwin/webwin.h"

namespace desktop {

struct TunnelHooks {
  std::function<void(const std::string& message)> kick;
  std::function<void(const std::string& user, const std::string& name)> identity;
  std::function<void(bool up)> connState;
  std::function<void(const std::string& line)> debugLog;  // a line for the debug log
};

// What the App needs from the rest of the program; main wires the real modules, tests fakes.
struct Deps {
  EnvLookup env;
  std::function<std::string()> hostname;
  std::function<std::string()> version;
  // Configuration (accounts and paths).
  std::function<std::string()> configFile, tokenFile, currentUser, currentName, accountLabel;
  std::function<zum::Status(const std::string&)> bindAccount, bindAccountName;
  std::function<void(const std::string&)> setBaseURL;
  // Files: whole reads, atomic replacement (folder 0700, file 0600), appending a log line.
  std::function<zum::Result<std::string>(const std::string& path)> readFile;
  std::function<zum::Status(const std::string& path, const std::string& data)> writeFile;
  std::function<void(const std::string& path, const std::string& line)> appendLine;
  std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)> http;
  // Opens an address in the user's browser; the started program is not waited for.
  std::function<zum::Status(const std::string& url)> openURL;
  // Runs the tunnel for the token until ctx is cancelled or the tunnel gives up.
  std::function<zum::Status(zum::Context ctx, const std::string& token, TunnelHooks hooks)> runTunnel;
  std::function<bool(const zum::Error&)> isCredentialRejected;
  // Starts a background task; the App's own task group when empty. Tasks use the App, which
  // outlives them only when it owns them (tests that pass their own wait for theirs).
  std::function<void(std::function<void()>)> spawn;
  // Overwrites the "zum://" arguments of the process's own argument list.
  std::function<void()> wipeArgDeepLinks;

  // Seams that later parts of the program fill; each may be empty.
  std::function<void()> startTray, endTray, quitTray;
  std::function<void(const State&)> trayUpdate;
  std::function<void()> setWindowIcon;
  std::function<void()> registerRecordSink, retryRecordings;
  // The tray's recording to-do row: title (empty hides it) and tooltip.
  std::function<void(const std::string& title, const std::string& tooltip)> trayVideoTodo;
  std::function<void()> clearInboxSlot, startInboxPoller;
  std::function<void()> applyAutoStartDefault, startUpdateLoop;
  // The auto-start entry: whether it exists; writing (on) or removing it.
  std::function<bool()> autoStartEnabled;
  std::function<zum::Status(bool on)> switchAutoStart;
  // The quiet update check that the opening tray menu runs.
  std::function<void()> checkQuiet;
  // Starts the OAuth catcher for a base URL and token; answers its stop function.
  std::function<zum::Result<std::function<void()>>(const std::string& baseURL, const std::string& token)> startCatcher;
  std::function<void(const std::string& title, const std::string& text)> notify;
  // The share inbox's methods of the page.
  std::function<std::map<std::string, webwin::Method>()> inboxMethods;
  // Self-update: the temporary folder (the system's when empty), the tray's upgrade row, and the
  // hand-off of a verified package, which systems that install no update leave empty.
  std::function<std::string()> tempDir;
  std::function<void(const std::string& version)> trayUpdateAvailable;
  std::function<void(const std::string& title)> trayUpgradeStatus;
  std::function<zum::Status(const std::string& pkgPath)> dispatchUpdate;
  std::chrono::milliseconds updateEvery{20 * 60 * 1000};
};

class App : public std::enable_shared_from_this<App> {
 public:
  static std::shared_ptr<App> New(Deps deps);
  // Ends the tunnel and the OAuth catcher and waits for the App's tasks.
  ~App();

  // Window framework callbacks.
  void Startup(webwin::Window& w);
  void Shutdown(webwin::Window& w);
  bool BeforeClose(webwin::Window& w);  // true: the close is cancelled (the window hides)
  void SecondLaunch(const std::vector<std::string>& args);
  std::map<std::string, webwin::Method> Methods();

  void RememberArgvDeepLinks(const std::vector<std::string>& args);
  bool DrainArgvDeepLinks();

  // Bound methods.
  State GetState();
  zum::Status Connect();
  void TrustAndConnect(bool remember);
  void CancelConfirm();
  void Disconnect();
  zum::Result<std::string> FetchAudit(long long limit);
  void QueueDeepLink(const std::string& link);
  void ShowWindow();
  void ShowMainWindow();
  void HideWindow();
  void ShowAbout();
  // Whether the window exists; emitting an event without data to its page.
  bool HasWindow() { return ctx_.load() != nullptr; }
  void EmitToPage(const std::string& event);
  // A desktop notification through Deps.notify (nothing when it is not wired).
  void Notify(const std::string& title, const std::string& text) {
    if (d_.notify) d_.notify(title, text);
  }
  // Asks the browser to open the platform's login page; the error is a text for the user.
  zum::Status OpenLogin(const std::string& host);
  std::string LastHost();
  bool AutoStartEnabled();
  zum::Status SetAutoStart(bool on);
  void CheckOnMenuOpen();
  // Self-update (app_update.cpp).
  UpdateInfo CheckUpdate();
  UpdateInfo LatestUpdate();
  zum::Status PerformUpdate();  // succeeds with the hand-off: the program is then quitting
  void UpgradeFromTray();
  bool CheckQuiet();  // true: a newer version is known
  void StartAutoUpdate();

  // Shows the recording to-do in the tray, when there is one.
  void TrayVideoTodo(const std::string& title, const std::string& tooltip) {
    if (d_.trayVideoTodo) d_.trayVideoTodo(title, tooltip);
  }

  // For the tray.
  void SetTrayReady() { trayReady_ = true; }
  void QuitFromTray();
  void SetQuitting();
  bool IsQuitting();

  void DebugLog(const std::string& message);
  Settings CurrentSettings();
  // The settings' Platform host trimmed and the device token; nothing when either is empty.
  std::optional<PlatformCreds> Creds();

 private:
  explicit App(Deps deps);
  void setState(State s);
  State stamp(State s);
  void loadSettings();
  void saveSettings();
  std::string settingsFile();
  bool samePlatformWithToken(const std::string& host, const std::string& settingsHost, const std::string& token);
  std::string reusableTokenFor(const std::string& host);
  void enterConfirmOrConnect(const DeepLink& link);
  void exchangeAndConnect(bool remember);
  void pairWith(const DeepLink& link, const TokenReply& reply, bool remember);
  void startTunnel(const std::string& token);
  void endTunnelAndCatcher();
  zum::Status performUpdate();
  void checkAndAnnounce();
  UpdateDeps updateDeps();
  State makeState(ConnState status, std::string base, std::string device = {}, std::string os = {}, std::string message = {});

  Deps d_;
  Platform platform_;
  std::atomic<webwin::Window*> ctx_{nullptr};
  std::atomic<bool> trayReady_{false};
  std::atomic<bool> exchanging_{false};

  std::mutex mu_;
  State state_;
  std::optional<DeepLink> pending_;
  std::vector<std::string> pendingArgv_;
  Settings settings_;
  bool quitting_ = false;
  // A successful exchange for another account, held until the user agrees.
  struct Held {
    DeepLink link;
    TokenReply reply;
  };
  std::optional<Held> held_;
  std::function<void()> tunnelCancel_;
  uint64_t tunnelGen_ = 0;
  std::function<void()> oauthStop_;
  MenuCheckGate menuCheck_;
  UpdateInfo latest_;
  std::string announcedVersion_;
  std::atomic<bool> autoUpdateOnce_{false};
  std::atomic<bool> upgrading_{false};  // one upgrade at a time
  zum::Context life_;                   // cancelled when the App ends; the update loop waits on it
  zum::TaskGroup tasks_;  // last: the tasks use everything above
};

}  // namespace desktop
