// zum-desktop: the tray program that pairs this computer with the platform and keeps the
// tunnel open. This file wires the application object to the real modules and runs the window.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/desktop/app.h"
#include "cmd/desktop/autostart.h"
#include "cmd/desktop/inbox.h"
#include "cmd/desktop/inbox_actions.h"
#include "cmd/desktop/recordings.h"
#include "cmd/desktop/texts.h"
#include "cmd/desktop/tunnel_glue.h"
#include "pkg/base/taskgroup.h"
#include "pkg/base/text.h"
#include "pkg/config/config.h"
#include "pkg/oauthcatch/oauthcatch.h"
#include "pkg/relay/logline.h"
#include "pkg/relay/record_sink.h"
#include "pkg/relay/relay.h"
#include "pkg/shotcap/shotcap.h"
#include "pkg/sys/appendfile.h"
#include "pkg/sys/detached.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/host.h"
#include "pkg/sys/http.h"
#include "pkg/sys/path.h"
#include "pkg/sys/process.h"
#include "pkg/sys/shell.h"
#include "pkg/version/version.h"
#include "pkg/webwin/webwin.h"

#ifdef _WIN32
#include "cmd/desktop/win32/tray.h"
#include "cmd/desktop/win32/windowicon.h"
#endif

namespace desktop {
const std::map<std::string, std::string>& Assets();
}

namespace {

using namespace desktop;

std::string env(const char* name) { return sys::Getenv(name); }

Deps realDeps(const std::shared_ptr<relay::Service>& ops) {
  Deps d;
  d.env = env;
  d.hostname = sys::Hostname;
  d.version = [] { return std::string(version::Version()); };
  d.configFile = config::ConfigFile;
  d.tokenFile = config::TokenFile;
  d.currentUser = config::CurrentUser;
  d.currentName = config::CurrentName;
  d.accountLabel = config::AccountLabel;
  d.bindAccount = [](const std::string& u) { return config::BindAccount(u); };
  d.bindAccountName = [](const std::string& n) { return config::BindAccountName(n); };
  d.setBaseURL = [](const std::string& u) { config::SetBaseURL(u); };
  d.readFile = [](const std::string& p) { return sys::ReadFile(p); };
  d.writeFile = [](const std::string& p, const std::string& data) -> zum::Status {
    if (auto st = sys::MakeDirs(sys::path::Dir(p), 0700); !st) return st;
    return sys::WriteFileAtomic(p, data, 0600);
  };
  d.appendLine = [](const std::string& p, const std::string& line) { (void)sys::AppendFile(p, line, 0600); };
  d.http = sys::HttpDo;
  d.openURL = sys::OpenURL;
  // Upload sessions and checksums outlive each tunnel connection and each login.
  d.runTunnel = [files = fsserver::NewState(), ops](zum::Context ctx, const std::string& token, TunnelHooks hooks) {
    return RunTunnel(std::move(ctx), token, std::move(hooks), files, ops);
  };
  d.isCredentialRejected = IsCredentialRejected;
  d.wipeArgDeepLinks = [] { sys::WipeArgs("zum://"); };
  // A catcher stops at once under the App's lock; its reports under way end in this group,
  // which the App's end (through its Deps) waits for.
  d.startCatcher = [reports = std::make_shared<zum::TaskGroup>(), platform = Platform(PlatformDeps{d.env, d.http, {}, {}})](
                       const std::string& base, const std::string& token) -> zum::Result<std::function<void()>> {
    auto catcher = std::make_shared<oauthcatch::Server>();
    catcher->Port = oauthcatch::PortFromEnv(0);
    catcher->Base = base;
    catcher->Token = token;
    // The report goes out as every other platform request does.
    catcher->HTTP = [platform](const sys::HttpRequest& req) { return platform.Send(req); };
    catcher->Spawn = [reports](std::function<void()> f) { return reports->Spawn(std::move(f)); };
    if (auto st = catcher->Start(); !st) return std::unexpected(st.error());
    return std::function<void()>([catcher] { catcher->Stop(); });
  };
#ifdef _WIN32
  // Elsewhere no update is installed.
  d.dispatchUpdate = [](const std::string& pkg) { return dispatchWindowsUpdate(pkg, sys::ShellPath(), sys::StartDetached); };
  // The window and its icons are kept for the life of the process.
  d.setWindowIcon = [kept = std::make_shared<win32::WindowIcon>()] { *kept = win32::SetWindowIcon(GetModuleHandleW(nullptr)); };
#endif
  return d;
}

// The tray reaches the App through a weak reference; its icon's loop is started by the window's
// start callback and ended by its shut-down callback.
std::shared_ptr<Tray> registerTray([[maybe_unused]] Deps& deps, [[maybe_unused]] std::shared_ptr<std::weak_ptr<App>> self,
                                   [[maybe_unused]] std::shared_ptr<Recordings> recordings) {
#ifdef _WIN32
  auto with = [self](auto fn) {
    return [self, fn] {
      if (auto app = self->lock()) fn(*app);
    };
  };
  TrayActions a;
  a.ready = with([](App& app) { app.SetTrayReady(); });
  a.showMainWindow = with([](App& app) { app.ShowMainWindow(); });
  a.disconnect = with([](App& app) { app.Disconnect(); });
  a.showAbout = with([](App& app) { app.ShowAbout(); });
  a.quit = with([](App& app) { app.QuitFromTray(); });
  a.checkOnMenuOpen = with([](App& app) { app.CheckOnMenuOpen(); });
  a.upgrade = with([](App& app) { app.UpgradeFromTray(); });
  a.newerVersion = [self]() -> std::optional<std::string> {
    auto app = self->lock();
    if (!app) return std::nullopt;
    auto u = app->LatestUpdate();
    return u.HasNew ? std::optional(u.Latest) : std::nullopt;
  };
  a.notify = deps.notify;
  a.autoStartEnabled = [self] {
    auto app = self->lock();
    return app && app->AutoStartEnabled();
  };
  a.setAutoStart = [self](bool on) {
    auto app = self->lock();
    return app ? app->SetAutoStart(on) : zum::Ok();
  };
  a.getState = [self] {
    auto app = self->lock();
    return app ? app->GetState() : State{};
  };
  a.videoTodo = [recordings] { return recordings->TodoRow(); };
  auto tray = std::make_shared<Tray>(std::move(a), BrandTitle(env), std::string(version::Version()));
  auto icon = std::make_shared<win32::NotifyIcon>(tray, TrayIcon, [self](const std::string& line) {
    if (auto app = self->lock()) app->DebugLog(line);
  });
  deps.startTray = [icon] { icon->Start(); };
  deps.endTray = [icon] { icon->End(); };
  deps.quitTray = [tray] { tray->QuitOnce(); };
  deps.trayUpdate = [tray](const State& s) { tray->Update(s); };
  deps.trayUpdateAvailable = [tray](const std::string& v) { tray->UpdateAvailable(v); };
  deps.trayUpgradeStatus = [tray](const std::string& title) { tray->UpgradeStatus(title); };
  deps.trayVideoTodo = [tray](const std::string& title, const std::string& tip) { tray->VideoTodo(title, tip); };
  return tray;
#else
  return nullptr;
#endif
}

// The share inbox and its platform actions reach the App through a weak reference.
std::shared_ptr<Inbox> wireInbox(Deps& deps, std::shared_ptr<std::weak_ptr<App>> self) {
  auto log = [self](const std::string& line) {
    if (auto app = self->lock()) app->DebugLog(line);
  };
  InboxHooks h;
  h.root = WechatInboxBase;
  h.env = env;
  h.debugLog = log;
  h.hasWindow = [self] {
    auto app = self->lock();
    return app && app->HasWindow();
  };
  h.showWindow = [self] {
    if (auto app = self->lock()) app->ShowWindow();
  };
  h.emitShare = [self] {
    if (auto app = self->lock()) app->EmitToPage("wechat-share");
  };
  h.nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  auto inbox = std::make_shared<Inbox>(std::move(h));

  InboxActionDeps a;
  a.env = env;
  a.creds = [self]() -> std::optional<PlatformCreds> {
    auto app = self->lock();
    return app ? app->Creds() : std::nullopt;
  };
  a.http = deps.http;
  a.debugLog = log;
  a.notify = [self](const std::string& title, const std::string& text) {
    if (auto app = self->lock()) app->Notify(title, text);
  };
  auto actions = std::make_shared<InboxActions>(*inbox, std::move(a));

  deps.clearInboxSlot = [inbox] { inbox->ClearSlot(); };
  deps.startInboxPoller = [inbox] { inbox->StartPoller(std::chrono::seconds(2)); };
  deps.inboxMethods = [inbox, actions] { return InboxMethods(inbox, actions); };
  return inbox;
}

// The recording uploads reach the App through a weak reference; the record sink and the retry
// at start are wired into the start-up steps.
std::shared_ptr<Recordings> wireRecordings(Deps& deps, std::shared_ptr<std::weak_ptr<App>> self,
                                           const std::shared_ptr<relay::Service>& ops) {
  RecordingDeps r;
  r.env = env;
  r.tokenFile = deps.tokenFile;
  r.platformHost = [self] {
    auto app = self->lock();
    return app ? app->CurrentSettings().Base : std::string();
  };
  r.mp4Complete = [](const std::string& path) {
    auto v = relay::MP4Complete(path);
    return RecordingVerdict{v.complete, v.size, v.reason};
  };
  r.http = deps.http;
  r.notify = [self](const std::string& title, const std::string& text) {
    if (auto app = self->lock()) app->Notify(title, text);
  };
  r.brand = [] { return BrandTitle(env); };
  r.showTodo = [self](const std::string& title, const std::string& tip) {
    if (auto app = self->lock()) app->TrayVideoTodo(title, tip);
  };
  r.stderrLog = [](const std::string& line) { relay::LogLine(line); };
  auto recordings = std::make_shared<Recordings>(std::move(r));
  deps.registerRecordSink = [recordings, ops] {
    ops->SetRecordSink([recordings](const std::string& meetingId, const std::string& path) {
      int64_t id = 0;
      auto [end, ec] = std::from_chars(meetingId.data(), meetingId.data() + meetingId.size(), id);
      if (ec != std::errc() || end != meetingId.data() + meetingId.size()) {
        recordings->videoLogf(fmt::format(fmt::runtime(texts::kVideoBadMeetingId), meetingId, path));
        return;
      }
      (void)recordings->uploadMeetingRecording(id, path);
    });
  };
  deps.retryRecordings = [recordings] { recordings->retryPendingRecordings(); };
  return recordings;
}

// The start-up log lies in home/.local whatever the configuration names.
void reportStartupFailure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (auto home = sys::Home(); home && !home->empty()) {
    std::string dir = sys::path::Join(*home, ".local");
    if (sys::MakeDirs(dir, 0700))
      (void)sys::AppendFile(sys::path::Join(dir, texts::kStartupLogName), LogTime() + " " + message + "\n", 0600);
  }
  (void)sys::ShowMessage(BrandTitle(env), message + "\r\n\r\n" + texts::kStartupLogHint, sys::BoxKind::Error);
}

// The capability requests' state of this program. Background jobs, a running publication and
// the computer-use driver are not stopped when the program exits, and destroying the Service
// would end them: it lives as long as the process.
std::shared_ptr<relay::Service> programService() {
  // Screenshots freeze the desktop before the screenshot program starts.
  static auto* kept = new std::shared_ptr<relay::Service>(
      std::make_shared<relay::Service>(relay::Deps{.capture = shotcap::Capture}));
  return *kept;
}

}  // namespace

int main(int argc, char** argv) {
  sys::BinaryStdio();
  sys::InitArgs(argc, argv);
  const std::vector<std::string> args = sys::Args();
  auto ops = programService();

  Deps deps = realDeps(ops);
  // The start-up steps that need the App reach it through a weak reference (no cycle).
  auto self = std::make_shared<std::weak_ptr<App>>();
  deps.applyAutoStartDefault = [self] {
    auto app = self->lock();
    if (!app) return;
    EnsureAutoStartDefault(env, SystemAutoStart(), app->CurrentSettings().AutoStartOff,
                           [app](const std::string& line) { app->DebugLog(line); });
  };
  deps.autoStartEnabled = [] { return SystemAutoStart().enabled(); };
  deps.switchAutoStart = [](bool on) { return SwitchAutoStart(SystemAutoStart(), on); };
  std::shared_ptr<Inbox> inbox = wireInbox(deps, self);
  std::shared_ptr<Recordings> recordings = wireRecordings(deps, self, ops);
  // Desktop notifications show nothing on either system.
  deps.notify = [](const std::string&, const std::string&) {};
  deps.startUpdateLoop = [self] {
    if (auto app = self->lock()) app->StartAutoUpdate();
  };
  deps.checkQuiet = [self] {
    if (auto app = self->lock()) (void)app->CheckQuiet();
  };
  // Systems without a tray end the program when the window closes.
  std::shared_ptr<Tray> tray = registerTray(deps, self, recordings);
  auto app = App::New(std::move(deps));
  *self = app;
  app->RememberArgvDeepLinks(args);
  bool autostart = false, link = false;
  for (const auto& a : args) {
    autostart = autostart || a == "--autostart";
    link = link || a.starts_with("zum://");
  }

  webwin::Options opts;
  opts.title = BrandTitle(env);
  opts.width = 380, opts.height = 640;
  opts.minWidth = 380, opts.minHeight = 560;
  opts.maxWidth = 480;
  opts.startHidden = autostart && !link;
  opts.assets = Assets();
  opts.methods = app->Methods();
  opts.onStartup = [app](webwin::Window& w) { app->Startup(w); };
  opts.onShutdown = [app](webwin::Window& w) { app->Shutdown(w); };
  opts.onBeforeClose = [app](webwin::Window& w) { return app->BeforeClose(w); };
  opts.singleInstanceId = "velmora-zum-desktop";
  opts.onSecondInstance = [app](const std::vector<std::string>& a, const std::string&) { app->SecondLaunch(a); };
  opts.args = args;

  auto st = webwin::Run(std::move(opts));
  inbox->Stop();
  // The tray's clicks still being handled use the App: they end before it does.
  if (tray) tray->Wait();
  if (!st) {
    reportStartupFailure(texts::kStartupFailed + st.error().message);
    return 1;
  }
  return 0;
}
