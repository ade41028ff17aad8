#pragma once
// The tray's notification-area icon on Windows: a thread of its own with a hidden top-level
// window of class "ZumDesktopTray" that owns the icon, opens the menu on a left or right click
// and receives the choice as WM_COMMAND kTrayFirstCommand + the row's place.
#include <windows.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cmd/desktop/tray.h"

namespace desktop::win32 {

inline constexpr const wchar_t* kTrayWindowClass = L"ZumDesktopTray";

// The popup menu of the view's shown rows in their order; the caller destroys it.
HMENU BuildTrayMenu(const TrayView& view);

class NotifyIcon {
 public:
  // icon: ICO bytes of the connected or the not-connected image. Without a notification area
  // the tray never becomes ready and debugLog receives why.
  NotifyIcon(std::shared_ptr<Tray> tray, std::function<std::string(bool connected)> icon,
             std::function<void(const std::string&)> debugLog);
  ~NotifyIcon();  // End()
  NotifyIcon(const NotifyIcon&) = delete;
  NotifyIcon& operator=(const NotifyIcon&) = delete;

  // Starts the thread (once); it adds the icon and then runs the tray's OnReady.
  void Start();
  // Removes the icon and ends the thread's loop; harmless when it is not running.
  void Quit();
  // Quit, then waits for the thread.
  void End();

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void loop();
  bool setIcon(DWORD op);
  bool tryAdd();
  void retry(HWND hwnd);
  void showMenu();

  std::shared_ptr<Tray> tray_;
  std::function<std::string(bool)> icon_;
  std::function<void(const std::string&)> debugLog_;
  UINT taskbarCreated_ = 0;
  HICON hicon_ = nullptr;
  bool added_ = false;  // these three: the icon's thread only
  int retries_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  HWND hwnd_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace desktop::win32
