#pragma once
// The tray menu of zum-desktop, apart from any system: its rows and what a choice does. A back end
// (win32/tray.cpp) shows the icon and builds its menu from View(); systems without one have no tray.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/desktop/model.h"
#include "pkg/base/taskgroup.h"

namespace desktop {

// The rows in menu order; a row's place is its value. A separator stands between Upgrade and About.
enum class TrayRow { Status, Account, Video, Open, AutoStart, Disconnect, Upgrade, About, Quit };
inline constexpr int kTrayRows = 9;
// The command of a menu choice: kTrayFirstCommand + the row's place (1001 status ... 1009 quit).
inline constexpr int kTrayFirstCommand = 1001;

struct TrayItem {
  std::string title, tooltip;
  bool shown = true, enabled = true, checked = false;
  bool checkable = false;
  bool operator==(const TrayItem&) const = default;
};

// What the tray shows. Until the tray is ready there are no rows.
struct TrayView {
  bool ready = false;
  bool connected = false;  // which of the two icons
  std::string tip;         // the icon's tooltip
  std::array<TrayItem, kTrayRows> rows{};
};

// What the tray asks of the application; an empty function does nothing (or answers "none").
struct TrayActions {
  std::function<void()> ready;  // the first step of OnReady
  std::function<void()> showMainWindow, disconnect, showAbout, quit, upgrade, checkOnMenuOpen;
  std::function<bool()> autoStartEnabled;
  // Writes or removes the auto-start entry; the error's text is shown to the user.
  std::function<zum::Status(bool on)> setAutoStart;
  std::function<State()> getState;
  // The newer version (without "v") when an update is known.
  std::function<std::optional<std::string>()> newerVersion;
  // The recording to-do's title and tooltip; an empty title hides the row.
  std::function<std::pair<std::string, std::string>()> videoTodo;
  std::function<void(const std::string& title, const std::string& text)> notify;
};

class Tray {
 public:
  // brand: the brand title; version: the program's version (one leading "v" is dropped).
  Tray(TrayActions actions, std::string brand, std::string version);
  ~Tray();  // waits for the click tasks
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The back end: told (outside the tray's lock) when the icon or its tooltip changed, and how to
  // remove the icon and end its loop.
  void SetBackEnd(std::function<void()> changed, std::function<void()> quit);

  // The back end's ready handler: builds the rows and applies the state, to-do and known update.
  void OnReady();
  bool Ready() const { return ready_; }

  void Update(const State& s);
  void UpdateAvailable(const std::string& version);
  void UpgradeStatus(const std::string& title);
  void VideoTodo(const std::string& title, const std::string& tooltip);
  void SetAutoStartMark(bool on);

  TrayView View();

  // A menu choice by the row's place. A hidden or disabled row, an unknown place and a click on a
  // row whose previous click is still being handled do nothing; false then.
  bool Choose(int place);
  // The menu is opening (systems that report it).
  void MenuOpened();

  // Removes the icon and ends the back end's loop, at most once per process.
  void QuitOnce();

  // Waits for the click tasks that are running.
  void Wait() { tasks_.Wait(); }

 private:
  void changeRow(TrayRow r, const std::function<void(TrayItem&)>& f);
  void toggleAutoStart();
  bool run(TrayRow r, std::function<void()> action);

  TrayActions a_;
  const std::string brand_, version_;
  std::atomic<bool> ready_{false};
  std::array<std::atomic<bool>, kTrayRows> busy_{};
  std::once_flag quitOnce_;

  std::mutex mu_;
  TrayView view_;
  std::function<void()> changed_, quit_;
  zum::TaskGroup tasks_;  // last: the tasks use everything above
};

// The icon's ICO bytes: the connected or the not-connected image, converted at every call.
std::string TrayIcon(bool connected);

// What a title looks like in a Win32 menu: shown literally, so "&" is doubled (no mnemonic),
// and tabs and line breaks (which would start an accelerator column or a new line) are blanks.
std::string MenuLabel(std::string_view title);

// At most max_units UTF-16 units of s, never splitting a character (a surrogate pair included).
std::string CutUTF16Units(std::string_view s, size_t max_units);

// The rate limit of the update check that runs when the menu opens.
class MenuCheckGate {
 public:
  using Clock = std::chrono::steady_clock;
  // False while a check runs or within 2 s of the previous admitted start; else admits.
  bool Begin(Clock::time_point now);
  void Finish();

 private:
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  bool running_ = false;
};

using Spawner = std::function<void(std::function<void()>)>;

// Starts check in a task of spawn's (which calls the gate's Finish when it returns) when the gate
// admits now; false when the gate or the check is missing or the gate refuses.
bool CheckOnMenuOpenAt(MenuCheckGate* gate, MenuCheckGate::Clock::time_point now, std::function<void()> check,
                       const Spawner& spawn);

}  // namespace desktop
