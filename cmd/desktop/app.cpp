/*
 * Drives a device's connection to a platform: it takes a pairing link or the stored token, gets
 * the user's consent where needed, starts the tunnel and reports each resulting state to the page
 * and the tray. A link goes from QueueDeepLink to a confirmation or straight to
 * exchangeAndConnect, then pairWith and startTunnel; Connect enters at startTunnel with the saved
 * token. State changes go through setState, while mu_ guards the state, settings, waiting links
 * and stop functions shared by the window callbacks and background tasks. mu_ is not recursive, so
 * code holding it must not call methods that lock it, such as GetState, setState or saveSettings.
 */
#include "cmd/desktop/app.h"

#include <fmt/format.h>

#include "cmd/desktop/texts.h"
#include "pkg/sys/path.h"

namespace desktop {

namespace {

// fmt prints a bool the same way, but the callers' templates are given texts as arguments.
std::string boolText(bool b) { return b ? "true" : "false"; }

// "%v" of a list of texts: [a b c].
std::string listText(const std::vector<std::string>& v) {
  // The separator goes before each element but the first, so {"a", "b"} becomes "[a b]" and an
  // empty list "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

// The page's answer of a method that can fail: "" on success, else the text for the user.
webwin::Json pageText(const zum::Status& st) { return st ? std::string() : st.error().message; }

}  // namespace

// The App has to live in a shared_ptr, because Methods calls weak_from_this. The constructor is
// private, which rules out std::make_shared and leaves this factory as the way in.
std::shared_ptr<App> App::New(Deps deps) { return std::shared_ptr<App>(new App(std::move(deps))); }

// d_ is declared before platform_, so the moved dependencies are in place when platform_ takes its
// functions from them. No lock is taken here, since nothing else can hold the object yet.
App::App(Deps deps) : d_(std::move(deps)), platform_(PlatformDeps{d_.env, d_.http, d_.readFile, d_.tokenFile}) {
  if (!d_.spawn) {
    // The task group is a member and the destructor waits for it, which is what lets tasks capture
    // a bare this. A spawn passed in from outside gets no such wait, so its owner must wait for
    // the tasks before the App goes.
    d_.spawn = [this](std::function<void()> f) {
      if (auto st = tasks_.Spawn(std::move(f)); !st) DebugLog(st.error().message);
    };
  }
  // The settings come first because the initial state takes its Base from them.
  loadSettings();
  state_.Status = ConnState::Disconnected;
  state_.Version = d_.version();
  state_.Base = settings_.Base;
  state_ = stamp(state_);
}

App::~App() {
  // Cancelling has to precede the wait: the tunnel task runs until its context is cancelled, so
  // Wait first could block forever. The members the tasks use are still alive during the wait.
  life_.Cancel();
  endTunnelAndCatcher();
  tasks_.Wait();
}

// Copies both functions under the lock and calls them after it is released, so that they may take
// mu_ themselves. They stay stored, and Shutdown followed by the destructor calls them twice, so
// both must tolerate repetition.
void App::endTunnelAndCatcher() {
  std::function<void()> cancel, stop;
  {
    std::lock_guard lk(mu_);
    cancel = tunnelCancel_;
    stop = oauthStop_;
  }
  if (cancel) cancel();
  if (stop) stop();
}

// ---- state and settings ----

State App::stamp(State s) {
  // Account, User and AccountLabel are read anew for each state that passes through, so callers
  // leave them empty and a changed account shows up with the next setState.
  s.Account = d_.currentUser();
  s.User = d_.currentName();
  s.AccountLabel = d_.accountLabel();
  return s;
}

// Builds a state from scratch: what the caller does not pass is empty, not carried over from the
// current state. A caller that wants to keep the device name has to hand it in again.
State App::makeState(ConnState status, std::string base, std::string device, std::string os, std::string message) {
  State s;
  s.Status = status;
  s.Base = std::move(base);
  s.DeviceName = std::move(device);
  s.OS = std::move(os);
  s.Message = std::move(message);
  s.Version = d_.version();
  return s;
}

// The single path by which a new state is both stored and announced. Stamping, the page event and
// the tray call happen outside the lock, so these callees may ask for GetState without a deadlock.
void App::setState(State s) {
  s = stamp(std::move(s));
  {
    std::lock_guard lk(mu_);
    state_ = s;
  }
  if (auto* w = ctx_.load()) w->Emit("state", nlohmann::json(StateJSON(s)));
  if (d_.trayUpdate) d_.trayUpdate(s);
}

State App::GetState() {
  std::lock_guard lk(mu_);
  return state_;
}

Settings App::CurrentSettings() {
  std::lock_guard lk(mu_);
  return settings_;
}

// Takes the host and the token from two places, the settings and the token file, and gives nothing
// unless both are there.
std::optional<PlatformCreds> App::Creds() {
  PlatformCreds c{trimmed(CurrentSettings().Base), platform_.Token()};
  if (c.host.empty() || c.token.empty()) return std::nullopt;
  return c;
}

std::string App::settingsFile() { return sys::path::Join(sys::path::Dir(d_.configFile()), "desktop.json"); }

// Used by the constructor only, hence without the lock. When the file cannot be read, the default
// settings stay.
void App::loadSettings() {
  auto data = d_.readFile(settingsFile());
  if (data) settings_ = DecodeSettings(*data);
}

// Encodes under the lock but writes after it, so slow disk access does not hold up other threads.
// Callers must have released mu_. A failed write is ignored: the change then lasts until the
// program ends.
void App::saveSettings() {
  std::string data;
  {
    std::lock_guard lk(mu_);
    data = EncodeSettings(settings_);
  }
  (void)d_.writeFile(settingsFile(), data);
}

bool App::IsQuitting() {
  std::lock_guard lk(mu_);
  return quitting_;
}

void App::SetQuitting() {
  std::lock_guard lk(mu_);
  quitting_ = true;
}

// Writes only when ZUM_DEBUG_LOG names a file. It does not take mu_, and must stay that way,
// because startTunnel logs while holding it.
void App::DebugLog(const std::string& message) {
  std::string path = d_.env("ZUM_DEBUG_LOG");
  if (path.empty()) return;
  d_.appendLine(path, LogTime() + " " + message + "\n");
}

// ---- window ----

void App::Startup(webwin::Window& w) {
  // Set before anything else, since setState, ShowWindow and the other window calls do nothing for
  // the page while this pointer is null.
  ctx_ = &w;
  if (d_.wipeArgDeepLinks) d_.wipeArgDeepLinks();
  setState(GetState());
  if (d_.startTray) d_.startTray();
  // The permission check has no source on Windows: nothing to start.
  if (d_.setWindowIcon) d_.setWindowIcon();
  if (d_.registerRecordSink) d_.registerRecordSink();
  if (d_.retryRecordings) d_.spawn(d_.retryRecordings);
  // A link from the command line decides which platform to use, so the automatic connect with the
  // stored token runs only when there was none. Otherwise two tunnels would compete at the start.
  if (!DrainArgvDeepLinks()) {
    d_.spawn([this] {
      std::string token = platform_.Token();
      std::string host;
      {
        std::lock_guard lk(mu_);
        host = trimmed(settings_.Base);
      }
      // A device that was never paired stays quietly Disconnected, without a log line about a
      // failed connect.
      if (token.empty() || host.empty()) return;
      auto st = Connect();
      if (!st) DebugLog(fmt::format(fmt::runtime(texts::kLogColdConnectFailed), st.error().message));
      else DebugLog(fmt::format(fmt::runtime(texts::kLogColdConnect), host));
    });
  }
  if (d_.clearInboxSlot) d_.clearInboxSlot();
  if (d_.startInboxPoller) d_.startInboxPoller();
  if (d_.applyAutoStartDefault) d_.applyAutoStartDefault();
}

void App::Shutdown(webwin::Window&) {
  ctx_ = nullptr;  // the window goes away next; tasks still ending must not reach it
  life_.Cancel();
  endTunnelAndCatcher();
  if (d_.endTray) d_.endTray();
  if (d_.quitTray) d_.quitTray();
}

bool App::BeforeClose(webwin::Window&) {
  // Hiding needs a tray icon to bring the window back. Without one, or once the program is
  // quitting, the close goes through.
  if (IsQuitting() || !trayReady_) return false;
  HideWindow();
  return true;
}

// Handles the arguments of another start of the program. With a link or the inbox flag the window
// is shown by ShowWindow, which leaves the inbox slot alone; a plain start goes through
// ShowMainWindow, which clears it first.
void App::SecondLaunch(const std::vector<std::string>& args) {
  bool any = false;
  for (const auto& a : args) {
    if (a.starts_with("zum://")) {
      QueueDeepLink(a);
      any = true;
    } else if (a == "--wechat-inbox") {
      any = true;
    }
  }
  if (any) ShowWindow();
  else ShowMainWindow();
}

void App::ShowWindow() {
  auto* w = ctx_.load();
  if (!w) return;
  w->Unminimise();
  w->Show();
  // Switching topmost on and off again lifts the window above the others without keeping it there.
  w->SetAlwaysOnTop(true);
  w->SetAlwaysOnTop(false);
  w->Emit("wechat-share", nullptr);
}

void App::EmitToPage(const std::string& event) {
  if (auto* w = ctx_.load()) w->Emit(event, nullptr);
}

void App::ShowMainWindow() {
  if (d_.clearInboxSlot) d_.clearInboxSlot();
  ShowWindow();
}

void App::HideWindow() {
  if (auto* w = ctx_.load()) w->Hide();
}

void App::ShowAbout() {
  std::string version(d_.version());
  // A version such as "v1.4.0" is shown as "1.4.0".
  if (version.starts_with("v")) version.erase(0, 1);
  const std::string body = texts::kAboutVersion + version + "\n\n" + texts::kAboutText;
  const std::string title = BrandTitle(d_.env);
  auto* w = ctx_.load();
  // With no window, or when the dialog fails below, the same text goes out as a notification if
  // one is wired.
  if (!w) {
    DebugLog(texts::kAboutNoWindow);
    if (d_.notify) d_.notify(title, body);
    return;
  }
  auto st = w->MessageDialog(webwin::DialogKind::Info, title, body, texts::kAboutButton);
  if (!st) {
    DebugLog(fmt::format(fmt::runtime(texts::kAboutFailed), st.error().message));
    if (d_.notify) d_.notify(title, body);
  }
}

// ---- auto-start and the tray ----

bool App::AutoStartEnabled() { return d_.autoStartEnabled && d_.autoStartEnabled(); }

zum::Status App::SetAutoStart(bool on) {
  if (!d_.switchAutoStart) return zum::Fail(texts::kNoAutoStart);
  // The system entry is switched before the setting is saved, so a failure leaves the setting as
  // it was.
  if (auto st = d_.switchAutoStart(on); !st) return st;
  {
    std::lock_guard lk(mu_);
    // The setting is stored inverted: switching on stores false, switching off stores true.
    settings_.AutoStartOff = !on;
  }
  saveSettings();
  return zum::Ok();
}

void App::CheckOnMenuOpen() {
  (void)CheckOnMenuOpenAt(&menuCheck_, MenuCheckGate::Clock::now(), d_.checkQuiet, d_.spawn);
}

void App::QuitFromTray() {
  // Must come before Quit: BeforeClose reads this flag and would otherwise hide the window and
  // cancel the close.
  SetQuitting();
  if (d_.quitTray) d_.quitTray();
  if (auto* w = ctx_.load()) w->Quit();
}

// ---- deep links and pairing ----

void App::RememberArgvDeepLinks(const std::vector<std::string>& args) {
  // Keeps the links until Startup drains them, as the window does not exist yet when the arguments
  // are read.
  std::lock_guard lk(mu_);
  for (const auto& a : args)
    if (a.starts_with("zum://")) pendingArgv_.push_back(std::string(a.data(), a.size()));
}

bool App::DrainArgvDeepLinks() {
  std::vector<std::string> links;
  {
    std::lock_guard lk(mu_);
    // The swap empties the list under the lock, so a link is handed out once even if two callers
    // drain. Queuing follows after the unlock because QueueDeepLink locks mu_ itself.
    links.swap(pendingArgv_);
  }
  for (const auto& l : links) QueueDeepLink(l);
  return !links.empty();
}

// Only the settings' host is trimmed; host is compared as given. An empty host never matches, even
// when the settings are empty too.
bool App::samePlatformWithToken(const std::string& host, const std::string& settingsHost, const std::string& token) {
  return !host.empty() && host == trimmed(settingsHost) && !token.empty();
}

std::string App::reusableTokenFor(const std::string& host) {
  std::string settingsHost;
  {
    std::lock_guard lk(mu_);
    settingsHost = settings_.Base;
  }
  std::string token = platform_.Token();
  return samePlatformWithToken(host, settingsHost, token) ? token : std::string();
}

// A link that does not parse shows an Error with the current Base and leaves an earlier pending
// link untouched. The log gets the link through MaskDeepLink, not as it came.
void App::QueueDeepLink(const std::string& link) {
  std::string path = d_.env("ZUM_DEBUG_LOG");
  if (!path.empty()) d_.appendLine(path, LogTime() + " deeplink " + MaskDeepLink(link) + "\n");
  auto parsed = ParseDeepLink(link);
  if (!parsed) {
    setState(makeState(ConnState::Error, GetState().Base, {}, {}, parsed.error().message));
  } else {
    enterConfirmOrConnect(*parsed);
  }
  ShowWindow();
}

// Decides whether the user has to confirm. A link goes straight to the exchange if its Base is in
// the trusted list, or if it equals the current platform and a token is stored. For example, with
// Base "a.example", a token and an empty list, a link to "a.example" connects at once and one to
// "b.example" asks.
void App::enterConfirmOrConnect(const DeepLink& link) {
  std::string token = platform_.Token();
  bool trusted = false;
  std::string settingsHost;
  std::vector<std::string> trustedList;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : settings_.Trusted)
      if (t == link.Base) trusted = true;
    settingsHost = settings_.Base;
    trustedList = settings_.Trusted;
    // Stored before the task is spawned, because exchangeAndConnect takes the link from here and
    // not as an argument.
    pending_ = link;
    held_.reset();  // a new link replaces whatever waited for the user
  }
  bool known = samePlatformWithToken(link.Base, settingsHost, token);
  if (trusted || known) {
    DebugLog(fmt::format(fmt::runtime(texts::kLogDirect), link.Base, boolText(trusted), boolText(known)));
    d_.spawn([this] { exchangeAndConnect(false); });
    return;
  }
  DebugLog(fmt::format(fmt::runtime(texts::kLogConfirm), link.Base, listText(trustedList)));
  setState(makeState(ConnState::Confirm, link.Base, d_.hostname(), texts::kOS));
}

void App::TrustAndConnect(bool remember) {
  // A second click while the code is being exchanged would spend it twice.
  if (exchanging_.exchange(true)) return;
  d_.spawn([this, remember] { exchangeAndConnect(remember); });
}

void App::CancelConfirm() {
  std::string host;
  {
    std::lock_guard lk(mu_);
    // Both are dropped, so a later TrustAndConnect finds nothing to exchange. A tunnel already
    // running is not cancelled here.
    pending_.reset();
    held_.reset();
    host = settings_.Base;
  }
  setState(makeState(ConnState::Disconnected, host));
}

// Runs as a background task, since it waits for the platform's answer. It ends in one of four
// ways: paired, waiting for consent to another account, connected with the stored token, or in
// Error.
void App::exchangeAndConnect(bool remember) {
  // Set by TrustAndConnect (or here, for a link that needs no confirmation) and cleared as soon
  // as the code has been spent, so that a double click does not exchange it twice.
  exchanging_ = true;
  std::optional<DeepLink> link;
  std::optional<Held> held;
  {
    std::lock_guard lk(mu_);
    // The pending link is copied and the held reply is taken out. The link therefore survives a
    // failed exchange and TrustAndConnect can try it again, while a held reply is used once.
    link = pending_;
    held = std::move(held_);
    held_.reset();
  }
  if (held) {
    // The user agreed to the other account: no second exchange.
    exchanging_ = false;
    pairWith(held->link, held->reply, remember);
    return;
  }
  if (!link) {
    exchanging_ = false;
    DebugLog(texts::kLogNoPending);
    return;
  }
  DebugLog(fmt::format(fmt::runtime(texts::kLogExchangeStart), link->Base));
  setState(makeState(ConnState::Connecting, link->Base));

  // The one platform request without the device token.
  auto res = platform_.PostJSON(PlatformCreds{link->Base, {}}, "/api/local/token", TokenRequestBody(link->Code, d_.hostname()),
                                std::chrono::seconds(15));
  exchanging_ = false;
  if (!res) {
    setState(makeState(ConnState::Error, link->Base, {}, {}, texts::kCannotReach + res.error().message));
    return;
  }
  TokenReply reply = DecodeTokenReply(res->body);
  if (reply.Decoded && !reply.Token.empty()) {
    const std::string current = d_.currentUser();
    // Asks only when both names are known and differ: "ann" on the device and "bob" in the reply
    // lead to Confirm, an empty name on either side does not. Nothing has been written at this
    // point, so cancelling leaves the old account in place. If the user agrees, the next call
    // finds held_ and skips the request, since the code is already spent.
    if (!reply.Username.empty() && !current.empty() && reply.Username != current) {
      {
        std::lock_guard lk(mu_);
        held_ = Held{*link, reply};
      }
      setState(makeState(ConnState::Confirm, link->Base, d_.hostname(), texts::kOS,
                         fmt::format(fmt::runtime(texts::kOtherAccount), AccountLabelOf(reply.Username, reply.DisplayName))));
      return;
    }
    pairWith(*link, reply, remember);
    return;
  }
  std::string reason = !reply.Error.empty() ? reply.Error : fmt::format(fmt::runtime(texts::kExchangeFailed), res->status);
  // A refused code need not end the connection: if the link names the current platform and a token
  // is stored, that token is used instead. The reason then goes only to the debug log.
  std::string stored = reusableTokenFor(link->Base);
  if (!stored.empty()) {
    DebugLog(fmt::format(fmt::runtime(texts::kLogFallback), reason, link->Base));
    std::string device;
    {
      std::lock_guard lk(mu_);
      settings_.Base = link->Base;
      pending_.reset();
      device = state_.DeviceName;
    }
    saveSettings();
    d_.setBaseURL(platform_.BaseURL(link->Base));
    setState(makeState(ConnState::Connecting, link->Base, device, texts::kOS));
    startTunnel(stored);
    return;
  }
  setState(makeState(ConnState::Error, link->Base, {}, {}, reason));
}

// Makes the reply's account and token the device's own. A failed binding is logged and pairing
// goes on. The token is passed on to startTunnel directly, so this session does not depend on
// reading the file back.
void App::pairWith(const DeepLink& link, const TokenReply& reply, bool remember) {
  if (!reply.Username.empty()) {
    if (auto st = d_.bindAccount(reply.Username); !st)
      DebugLog(fmt::format(fmt::runtime(texts::kLogBindFailed), reply.Username, st.error().message));
  }
  if (!reply.DisplayName.empty()) {
    if (auto st = d_.bindAccountName(reply.DisplayName); !st)
      DebugLog(fmt::format(fmt::runtime(texts::kLogBindNameFailed), reply.DisplayName, st.error().message));
  }
  (void)d_.writeFile(d_.tokenFile(), reply.Token);  // a failure only costs the next start's token
  const std::string device = DeviceLabel(reply.DeviceName, reply.DeviceNickname);
  {
    std::lock_guard lk(mu_);
    if (remember) {
      bool have = false;
      // Adds the Base once, however often the user ticks the box. Later links with the same Base
      // then skip the confirmation.
      for (const auto& t : settings_.Trusted) have = have || t == link.Base;
      if (!have) settings_.Trusted.push_back(link.Base);
    }
    settings_.Base = link.Base;
    pending_.reset();
    state_.DeviceName = device;
  }
  saveSettings();
  d_.setBaseURL(platform_.BaseURL(link.Base));
  // Connected only once the tunnel says so.
  setState(makeState(ConnState::Connecting, link.Base, device, texts::kOS));
  startTunnel(reply.Token);
}

// Connects with what is stored, without a code. Both checks come before setState, so a missing
// platform or token is returned as a text and the shown state does not change. Success means the
// tunnel was started, not that it is up.
zum::Status App::Connect() {
  std::string host;
  State cur;
  {
    std::lock_guard lk(mu_);
    host = settings_.Base;
    cur = state_;
  }
  if (trimmed(host).empty()) return zum::Fail(texts::kNoPlatform);
  std::string token = platform_.Token();
  if (token.empty()) return zum::Fail(texts::kNotLoggedIn);
  d_.setBaseURL(platform_.BaseURL(host));
  setState(makeState(ConnState::Connecting, host, cur.DeviceName, texts::kOS));
  startTunnel(token);
  return zum::Ok();
}

// Replaces the running tunnel and OAuth catcher. Callers save the new Base in the settings first,
// because both the catcher and the tunnel task read it from there.
void App::startTunnel(const std::string& token) {
  zum::Context ctx;
  uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // Cancelling the old tunnel, storing the new cancel function and raising the generation happen
    // under one lock, so two simultaneous starts leave only the later one uncancelled. The cancel,
    // stop and catcher start functions also run under it and must not call back into methods that
    // lock mu_.
    if (tunnelCancel_) tunnelCancel_();
    tunnelCancel_ = [ctx] { ctx.Cancel(); };
    gen = ++tunnelGen_;
    if (oauthStop_) {
      oauthStop_();
      oauthStop_ = nullptr;
    }
    if (d_.startCatcher) {
      // A catcher that fails to start is only logged; the tunnel starts without it.
      auto stop = d_.startCatcher(platform_.BaseURL(settings_.Base), token);
      if (!stop) DebugLog(stop.error().message);
      else oauthStop_ = std::move(*stop);
    }
  }

  // The hooks run inside the tunnel task, which the App owns.
  TunnelHooks hooks;
  hooks.kick = [this, ctx, gen](const std::string& message) {
    std::string host;
    {
      std::lock_guard lk(mu_);
      // A late kick from a replaced tunnel must not drop its successor's cancel function. If
      // tunnel 3 is kicked after tunnel 4 has started, tunnelGen_ is 4 and the function stays.
      if (tunnelGen_ == gen) tunnelCancel_ = nullptr;
      host = settings_.Base;
    }
    // Cancelled before the state is set, so that the tunnel's later connState calls and its final
    // error are ignored and do not overwrite Kicked.
    ctx.Cancel();
    setState(makeState(ConnState::Kicked, host, {}, {}, message));
  };
  hooks.identity = [this, ctx](const std::string& user, const std::string& name) {
    if (ctx.Cancelled()) return;
    DebugLog(fmt::format(fmt::runtime(texts::kLogOwner), name, user));
    // Nothing in the state itself changes; passing it through setState rereads the account's names
    // and sends them to the page and tray.
    setState(GetState());
  };
  hooks.connState = [this, ctx](bool up) {
    if (ctx.Cancelled()) return;  // a replaced or kicked tunnel speaks no more
    State cur;
    std::string host;
    {
      std::lock_guard lk(mu_);
      cur = state_;
      host = settings_.Base;
    }
    // Only a connection being made or already up follows the tunnel. After Disconnected, Confirm
    // or Error, a late report must not switch the display back.
    bool active = cur.Status == ConnState::Connecting || cur.Status == ConnState::Connected;
    if (!active) return;
    if (up) {
      std::string device = cur.DeviceName.empty() ? d_.hostname() : cur.DeviceName;
      setState(makeState(ConnState::Connected, host, device, texts::kOS));
    } else {
      // A lost connection counts as Connecting, not as an error, because the tunnel task is still
      // running. Error comes only when runTunnel returns with a failure.
      setState(makeState(ConnState::Connecting, host, cur.DeviceName, texts::kOS));
    }
  };
  hooks.debugLog = [this](const std::string& line) { DebugLog(line); };

  d_.spawn([this, ctx, token, hooks] {
    std::string host;
    {
      std::lock_guard lk(mu_);
      host = settings_.Base;
    }
    auto st = d_.runTunnel(ctx, token, hooks);
    // A cancelled tunnel was replaced, kicked or ended on purpose, and whoever did that has set
    // the state. Only a failure of its own goes on to an Error, with a text asking for a new login
    // if the credential was rejected.
    if (st || ctx.Cancelled()) return;
    if (d_.isCredentialRejected && d_.isCredentialRejected(st.error()))
      setState(makeState(ConnState::Error, host, {}, {}, texts::kRelogin));
    else
      setState(makeState(ConnState::Error, host, {}, {}, texts::kTunnelFailed + st.error().message));
  });
  // Called for each tunnel started while a window exists, so the hook has to cope with being
  // called again.
  if (ctx_.load() && d_.startUpdateLoop) d_.startUpdateLoop();
}

void App::Disconnect() {
  std::function<void()> cancel, stop;
  std::string host, device;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and called after it. The catcher's stop function is copied instead
    // and stays stored, so the next startTunnel calls it once more.
    cancel = std::move(tunnelCancel_);
    tunnelCancel_ = nullptr;
    stop = oauthStop_;
    host = settings_.Base;
    device = state_.DeviceName;
  }
  if (cancel) cancel();
  if (stop) stop();
  setState(makeState(ConnState::Disconnected, host, device));
}

zum::Result<std::string> App::FetchAudit(long long limit) {
  std::string host;
  {
    std::lock_guard lk(mu_);
    host = settings_.Base;
  }
  if (host.empty()) return zum::Fail(texts::kAuditNoPlatform);
  std::string token = platform_.Token();
  if (token.empty()) return zum::Fail(texts::kAuditNoToken);
  // A value out of range becomes 50 and is not clamped to the nearest end: 0 and 500 both ask for
  // 50, while 200 stays 200.
  if (limit < 1 || limit > 200) limit = 50;
  auto res = platform_.Get(PlatformCreds{host, token}, "/api/local/device/audit?limit=" + std::to_string(limit),
                           std::chrono::seconds(15));
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) return zum::Fail(fmt::format(fmt::runtime(texts::kAuditStatus), res->status));
  return res->body;
}

// ---- the page's table ----

std::map<std::string, webwin::Method> App::Methods() {
  using webwin::Json;
  // The table holds a weak pointer, so the page's methods do not keep the App alive. During a call
  // the locked pointer does; once the App is gone, a call answers with an error.
  std::weak_ptr<App> weak = weak_from_this();
  auto bind = [weak](auto fn) -> webwin::Method {
    return [weak, fn](const Json& args) -> zum::Result<Json> {
      auto self = weak.lock();
      if (!self) return zum::Fail("application is shutting down");
      return fn(*self, args);
    };
  };
  // Wraps methods that return nothing, so the page gets null as their answer.
  auto none = [](auto fn) {
    return [fn](App& a, const Json&) -> zum::Result<Json> {
      fn(a);
      return Json(nullptr);
    };
  };
  std::map<std::string, webwin::Method> m;
  m["GetState"] = bind([](App& a, const Json&) -> zum::Result<Json> { return Json(StateJSON(a.GetState())); });
  m["Connect"] = bind([](App& a, const Json&) -> zum::Result<Json> { return pageText(a.Connect()); });
  m["TrustAndConnect"] = bind([](App& a, const Json& args) -> zum::Result<Json> {
    if (!args.empty() && !args[0].is_boolean()) return zum::Fail("TrustAndConnect: remember must be true or false");
    // A missing argument counts as false: connect this time without adding the platform to the
    // trusted list.
    a.TrustAndConnect(!args.empty() && args[0].get<bool>());
    return Json(nullptr);
  });
  m["CancelConfirm"] = bind(none([](App& a) { a.CancelConfirm(); }));
  m["Disconnect"] = bind(none([](App& a) { a.Disconnect(); }));
  m["FetchAudit"] = bind([](App& a, const Json& args) -> zum::Result<Json> {
    // Without an argument the limit stays 0, which FetchAudit turns into its default of 50. A
    // fraction is cut off, so 12.7 asks for 12.
    long long limit = 0;
    if (!args.empty()) {
      if (!args[0].is_number()) return zum::Fail("FetchAudit: limit must be a number");
      limit = args[0].is_number_integer() ? args[0].get<long long>() : static_cast<long long>(args[0].get<double>());
    }
    auto r = a.FetchAudit(limit);
    if (!r) return std::unexpected(r.error());
    return Json(*r);
  });
  m["QueueDeepLink"] = bind([](App& a, const Json& args) -> zum::Result<Json> {
    if (args.empty() || !args[0].is_string()) return zum::Fail("QueueDeepLink: link must be a text");
    a.QueueDeepLink(args[0].get<std::string>());
    return Json(nullptr);
  });
  m["ShowWindow"] = bind(none([](App& a) { a.ShowWindow(); }));
  m["ShowMainWindow"] = bind(none([](App& a) { a.ShowMainWindow(); }));
  m["HideWindow"] = bind(none([](App& a) { a.HideWindow(); }));
  m["ShowAbout"] = bind(none([](App& a) { a.ShowAbout(); }));
  m["OpenLogin"] = bind([](App& a, const Json& args) -> zum::Result<Json> {
    if (args.empty() || !args[0].is_string()) return zum::Fail("OpenLogin: host must be a text");
    return pageText(a.OpenLogin(args[0].get<std::string>()));
  });
  m["LastHost"] = bind([](App& a, const Json&) -> zum::Result<Json> { return Json(a.LastHost()); });
  m["AutoStartEnabled"] = bind([](App& a, const Json&) -> zum::Result<Json> { return Json(a.AutoStartEnabled()); });
  m["SetAutoStart"] = bind([](App& a, const Json& args) -> zum::Result<Json> {
    if (args.empty() || !args[0].is_boolean()) return zum::Fail("SetAutoStart: on must be true or false");
    return pageText(a.SetAutoStart(args[0].get<bool>()));
  });
  m["CheckOnMenuOpen"] = bind(none([](App& a) { a.CheckOnMenuOpen(); }));
  // merge keeps entries already present, so an inbox method cannot replace one listed above. The
  // assignments below do overwrite, so those names belong to the App as well.
  if (d_.inboxMethods) m.merge(d_.inboxMethods());
  m["CheckUpdate"] = bind([](App& a, const Json&) -> zum::Result<Json> { return Json(UpdateInfoJSON(a.CheckUpdate())); });
  m["LatestUpdate"] = bind([](App& a, const Json&) -> zum::Result<Json> { return Json(UpdateInfoJSON(a.LatestUpdate())); });
  m["PerformUpdate"] = bind([](App& a, const Json&) -> zum::Result<Json> { return pageText(a.PerformUpdate()); });
  m["UpgradeFromTray"] = bind(none([](App& a) { a.UpgradeFromTray(); }));
  return m;
}

}  // namespace desktop
