/*
 * Keeps the tray menu as plain rows and turns clicks into background tasks. OnReady builds the
 * rows under mu_, then pulls the start-up state through the same setters that carry later changes;
 * until the rows exist, those setters drop what they get. Choose checks the row under the lock and
 * starts its action in tasks_, behind a busy flag per row except for Upgrade. The back end's
 * callbacks are copied under mu_ and called after its release, so they may call View() without a
 * deadlock. The free functions at the end prepare icon bytes and text and limit update checks.
 */
#include "cmd/desktop/tray.h"

#include <fmt/format.h>

#include <map>

#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/ico/ico.h"

namespace desktop {

namespace {

size_t place(TrayRow r) { return static_cast<size_t>(r); }

// Drops a single v: v2.5.0 gives 2.5.0, but vv1 gives v1. The tooltip texts bring their own v, so
// a kept one would show twice.
std::string withoutV(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  return std::string(v);
}

TrayItem item(const char* title, const char* tooltip, bool shown = true, bool enabled = true) {
  TrayItem i;
  i.title = title;
  i.tooltip = tooltip;
  i.shown = shown;
  i.enabled = enabled;
  return i;
}

}  // namespace

Tray::Tray(TrayActions actions, std::string brand, std::string version)
    : a_(std::move(actions)), brand_(std::move(brand)), version_(withoutV(version)) {}

// Click tasks use this object's members, so they must end before the members are destroyed.
Tray::~Tray() { tasks_.Wait(); }

// Call this before OnReady, or the closing notice there finds nothing to call.
void Tray::SetBackEnd(std::function<void()> changed, std::function<void()> quit) {
  std::lock_guard lk(mu_);
  changed_ = std::move(changed);
  quit_ = std::move(quit);
}

void Tray::OnReady() {
  if (a_.ready) a_.ready();
  ready_ = true;
  {
    std::lock_guard lk(mu_);
    view_.connected = false;
    view_.tip = brand_;
    auto& r = view_.rows;
    r[place(TrayRow::Status)] = item("", texts::kTrayStatusTip, true, false);
    r[place(TrayRow::Status)].title = std::string(texts::kTrayStatusPrefix) + texts::kTrayNotConnected;
    r[place(TrayRow::Account)] = item(texts::kTrayAccountEmpty, texts::kTrayAccountTip, false, false);
    // The permission rows of other systems have no status source here: never shown.
    r[place(TrayRow::Video)] = item(texts::kTrayVideo, texts::kTrayVideoTip, false);
    r[place(TrayRow::Open)] = item(texts::kTrayOpen, texts::kTrayOpenTip);
    r[place(TrayRow::AutoStart)] = item(texts::kTrayAutoStart, texts::kTrayAutoStartTip);
    r[place(TrayRow::AutoStart)].checkable = true;
    r[place(TrayRow::Disconnect)] = item(texts::kTrayDisconnect, texts::kTrayDisconnectTip);
    r[place(TrayRow::Upgrade)] = item(texts::kTrayUpgrade, texts::kTrayUpgradeTip, false);
    r[place(TrayRow::About)] = item("", "");
    r[place(TrayRow::About)].title = texts::kTrayAboutPrefix + brand_;
    r[place(TrayRow::About)].tooltip = fmt::format(fmt::runtime(texts::kTrayAboutTip), brand_, version_);
    r[place(TrayRow::Quit)] = item(texts::kTrayQuit, "");
    r[place(TrayRow::Quit)].tooltip = texts::kTrayQuitTipPrefix + brand_;
    // Set under the same lock as the rows, so changeRow and Choose never see them half built. The
    // calls below need it too: they are dropped while it is false.
    view_.ready = true;
  }
  // Asked outside the lock: these reach the registry and the application.
  SetAutoStartMark(a_.autoStartEnabled && a_.autoStartEnabled());
  if (a_.getState) Update(a_.getState());
  if (a_.videoTodo) {
    auto [title, tooltip] = a_.videoTodo();
    VideoTodo(title, tooltip);
  }
  if (a_.newerVersion) {
    if (auto v = a_.newerVersion()) UpdateAvailable(*v);
  }
  // Update has already told the back end if there is a state source. This notice also covers the
  // case without one, and comes after the to-do and upgrade rows are set.
  std::function<void()> changed;
  {
    std::lock_guard lk(mu_);
    changed = changed_;
  }
  if (changed) changed();
}

// Runs f with mu_ held, so f must not call View() or a setter: the mutex is not recursive. It
// doesn't call changed_; the back end finds the new row at its next View().
void Tray::changeRow(TrayRow r, const std::function<void(TrayItem&)>& f) {
  std::lock_guard lk(mu_);
  if (!view_.ready) return;  // OnReady applies the latest itself
  f(view_.rows[place(r)]);
}

void Tray::Update(const State& s) {
  const std::string label(text::Trim(s.AccountLabel));
  // Connected with an empty Base is not linked: the title reads as not connected and the row is
  // disabled, yet the icon is the connected one, since that follows Status alone.
  const bool linked = s.Status == ConnState::Connected && !s.Base.empty();
  const std::string what = linked                               ? texts::kTrayConnectedTo + s.Base
                           : s.Status == ConnState::Connecting ? texts::kTrayConnecting
                                                               : texts::kTrayNotConnected;
  std::function<void()> changed;
  {
    std::lock_guard lk(mu_);
    if (!view_.ready) return;  // OnReady applies the current state itself
    TrayItem& account = view_.rows[place(TrayRow::Account)];
    account.shown = !label.empty();
    // An empty label hides the row but leaves its last title in place.
    if (!label.empty()) account.title = texts::kTrayAccountPrefix + label;
    TrayItem& status = view_.rows[place(TrayRow::Status)];
    status.title = texts::kTrayStatusPrefix + what;
    status.enabled = linked;
    view_.connected = s.Status == ConnState::Connected;
    changed = changed_;
  }
  if (changed) changed();
}

void Tray::UpdateAvailable(const std::string& version) {
  changeRow(TrayRow::Upgrade, [&](TrayItem& i) {
    i.title = texts::kTrayUpgradeTo + version;
    i.tooltip = fmt::format(fmt::runtime(texts::kTrayUpgradeToTip), version, version_);
    i.shown = true;
  });
}

// Leaves the tooltip as it was, so it can still be the one UpdateAvailable wrote.
void Tray::UpgradeStatus(const std::string& title) {
  changeRow(TrayRow::Upgrade, [&](TrayItem& i) {
    i.title = title;
    i.shown = true;
  });
}

void Tray::VideoTodo(const std::string& title, const std::string& tooltip) {
  changeRow(TrayRow::Video, [&](TrayItem& i) {
    i.shown = !title.empty();
    if (title.empty()) return;
    i.title = title;
    i.tooltip = tooltip;
  });
}

void Tray::SetAutoStartMark(bool on) {
  changeRow(TrayRow::AutoStart, [&](TrayItem& i) { i.checked = on; });
}

TrayView Tray::View() {
  std::lock_guard lk(mu_);
  return view_;
}

bool Tray::Choose(int p) {
  // Must come first, as the place indexes the rows: 0 to 8 are valid.
  if (p < 0 || p >= kTrayRows) return false;
  const auto r = static_cast<TrayRow>(p);
  {
    std::lock_guard lk(mu_);
    const TrayItem& i = view_.rows[place(r)];
    if (!view_.ready || !i.shown || !i.enabled) return false;
  }
  switch (r) {
    // These three share an action but not a busy flag, since run picks the flag by row.
    case TrayRow::Status:
    case TrayRow::Video:
    case TrayRow::Open:
      return run(r, a_.showMainWindow);
    case TrayRow::AutoStart:
      return run(r, [this] { toggleAutoStart(); });
    case TrayRow::Disconnect:
      return run(r, a_.disconnect);
    case TrayRow::Upgrade:
      // Every click its own task, so the row is free again at once.
      return a_.upgrade && tasks_.Spawn(a_.upgrade).has_value();
    case TrayRow::About:
      return run(r, a_.showAbout);
    case TrayRow::Quit:
      return run(r, a_.quit);
    // The row is built disabled and Update never enables it, so the check above already refuses
    // this click.
    case TrayRow::Account:
      return false;
  }
  return false;
}

// One click of a row at a time: a click while the previous one is handled is dropped.
bool Tray::run(TrayRow r, std::function<void()> action) {
  if (!action) return false;
  auto& busy = busy_[place(r)];
  // exchange sets the flag and returns its old value in one step, so of two clicks at the same
  // moment one gets through.
  if (busy.exchange(true)) return false;
  auto st = tasks_.Spawn([&busy, action = std::move(action)] {
    action();
    busy = false;
  });
  // No task will clear the flag, so without this the row would refuse every later click.
  if (!st) busy = false;
  return st.has_value();
}

void Tray::toggleAutoStart() {
  // The target is the opposite of the mark the user saw. run lets one toggle through at a time, so
  // two clicks can't both start from the same mark.
  bool want = !View().rows[place(TrayRow::AutoStart)].checked;
  auto st = a_.setAutoStart ? a_.setAutoStart(want) : zum::Ok();
  if (st) {
    SetAutoStartMark(want);
    return;
  }
  // After a failure the mark is read back from the real entry, not derived from want.
  SetAutoStartMark(a_.autoStartEnabled && a_.autoStartEnabled());
  if (a_.notify) a_.notify(brand_, texts::kTrayAutoStartFailed + st.error().message);
}

void Tray::MenuOpened() {
  if (a_.checkOnMenuOpen) a_.checkOnMenuOpen();
}

// SetBackEnd must come first: a call without a quit function still uses up the flag.
void Tray::QuitOnce() {
  std::call_once(quitOnce_, [this] {
    std::function<void()> quit;
    {
      std::lock_guard lk(mu_);
      quit = quit_;
    }
    if (quit) quit();
  });
}

namespace trayicons {
const std::map<std::string, std::string>& Assets();
}

std::string TrayIcon(bool connected) {
  const auto& images = trayicons::Assets();
  auto it = images.find(connected ? "connected.png" : "disconnected.png");
  return it == images.end() ? std::string() : ico::FromPNG(it->second);
}

std::string MenuLabel(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c == '&') out += "&&";
    else if (c == '\t' || c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

std::string CutUTF16Units(std::string_view s, size_t max_units) {
  size_t i = 0, units = 0;
  while (i < s.size()) {
    auto [cp, len] = text::DecodeUTF8(s, i);
    // Code points from U+10000 up take a surrogate pair in UTF-16. With 126 units used and a limit
    // of 127, such a character would make 128, so the cut falls before it.
    size_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    i += len;
  }
  return std::string(s.substr(0, i));
}

bool MenuCheckGate::Begin(Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (running_) return false;
  // Counted from the last admitted start, as refused calls don't touch last_. Exactly 2 s later is
  // admitted.
  if (last_ && now - *last_ < std::chrono::seconds(2)) return false;
  running_ = true;
  last_ = now;
  return true;
}

void MenuCheckGate::Finish() {
  std::lock_guard lk(mu_);
  running_ = false;
}

bool CheckOnMenuOpenAt(MenuCheckGate* gate, MenuCheckGate::Clock::time_point now, std::function<void()> check,
                       const Spawner& spawn) {
  if (!gate || !check || !spawn) return false;
  // Begin comes after the argument checks because it marks the gate as running, and only the
  // spawned task calls Finish. The gate must outlive that task.
  if (!gate->Begin(now)) return false;
  spawn([gate, check = std::move(check)] {
    check();
    gate->Finish();
  });
  return true;
}

}  // namespace desktop
