/*
 * These tests check the tray menu at two levels. The first builds the menu straight from a Tray's
 * view, with no icon or thread, and reads it back from the system to compare ids, texts and flags.
 * The second runs a real NotifyIcon, finds its hidden window and posts commands to it as a menu
 * choice would. There the tray's actions arrive on other threads, so they are collected under a
 * mutex and awaited through a condition variable.
 */
#include "cmd/desktop/win32/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/sys/win32/wide.h"

namespace {

using desktop::TrayRow;

// One menu entry as plain values. The defaulted comparison lets a whole menu be checked against a
// literal list.
struct MenuRow {
  UINT id;
  std::string text;
  bool grayed, checked, separator;
  bool operator==(const MenuRow&) const = default;
};

// Lets a failed comparison print the rows in readable form.
std::ostream& operator<<(std::ostream& os, const MenuRow& r) {
  return os << r.id << " \"" << r.text << "\"" << (r.grayed ? " grayed" : "") << (r.checked ? " checked" : "")
            << (r.separator ? " separator" : "");
}

// The menu as the system holds it, read back by position.
std::vector<MenuRow> readBack(HMENU menu) {
  std::vector<MenuRow> rows;
  const int n = GetMenuItemCount(menu);
  for (int pos = 0; pos < n; ++pos) {
    UINT state = GetMenuState(menu, pos, MF_BYPOSITION);
    UINT id = GetMenuItemID(menu, pos);
    wchar_t buf[256] = {};
    int len = GetMenuStringW(menu, pos, buf, 256, MF_BYPOSITION);
    const bool separator = (state & MF_SEPARATOR) != 0;  // Wine also reports a separator as grayed
    // A separator's id is set to 0 so that the expected lists need not depend on what the system
    // reports for it. The length guard keeps a negative count from turning into a huge size.
    rows.push_back({separator ? 0 : id, sys::win32::Narrow(std::wstring_view(buf, len > 0 ? len : 0)),
                    !separator && (state & MF_GRAYED) != 0, (state & MF_CHECKED) != 0, separator});
  }
  return rows;
}

// A command is the first id plus the row's fixed place, so hidden rows leave gaps: 1003 and 1007
// are absent here. The ampersand in the label arrives doubled, which a menu draws as one instead
// of underlining the next letter, and the tab arrives as a space, since a tab would start the
// shortcut column.
TEST(TrayMenu, BuiltFromTheRowsShownWithTheirCommands) {
  desktop::TrayActions a;
  a.autoStartEnabled = [] { return true; };
  a.getState = [] {
    desktop::State s;
    s.Status = desktop::ConnState::Connected;
    s.Base = "plat.example";
    s.AccountLabel = "R&D\tteam";
    return s;
  };
  auto tray = std::make_shared<desktop::Tray>(a, "Acme 本机连接", "v2.5.0");
  tray->OnReady();

  HMENU menu = desktop::win32::BuildTrayMenu(tray->View());
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(readBack(menu), (std::vector<MenuRow>{
                                {1001, "● 已连接 · plat.example", false, false, false},
                                {1002, "账号：R&&D team", true, false, false},
                                {1004, "打开主窗口", false, false, false},
                                {1005, "开机自动启动", false, true, false},
                                {1006, "断开连接", false, false, false},
                                {0, "", false, false, true},
                                {1008, "关于 Acme 本机连接", false, false, false},
                                {1009, "退出", false, false, false},
                            }));
  DestroyMenu(menu);

  // A row shown later takes its own place; a disabled one is grayed.
  tray->UpdateAvailable("2.6.0");
  tray->SetAutoStartMark(false);
  desktop::State s;
  s.Status = desktop::ConnState::Connecting;
  tray->Update(s);
  menu = desktop::win32::BuildTrayMenu(tray->View());
  auto rows = readBack(menu);
  DestroyMenu(menu);
  // Still eight entries: the account row went and the upgrade row came.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], (MenuRow{1001, "● 连接中…", true, false, false}));
  EXPECT_EQ(rows[1].id, 1004u) << "the account row is hidden without a label";
  EXPECT_EQ(rows[2], (MenuRow{1005, "开机自动启动", false, false, false}));
  EXPECT_EQ(rows[4], (MenuRow{1007, "⬆ 升级到 v2.6.0", false, false, false}));
  EXPECT_TRUE(rows[5].separator);
}

// A posted choice reaches the row through the icon's window; one for a hidden row does nothing.
TEST(TrayMenu, ChoicesArriveAsCommandsToTheTrayWindow) {
  // The callbacks hold these by reference, so they are declared before the tray and the icon and
  // outlive both.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  auto note = [&](std::string c) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  };
  desktop::TrayActions a;
  a.ready = [&] { note("ready"); };
  a.showAbout = [&] { note("about"); };
  a.upgrade = [&] { note("upgrade"); };
  auto tray = std::make_shared<desktop::Tray>(a, "Acme 本机连接", "v2.5.0");
  desktop::win32::NotifyIcon icon(tray, desktop::TrayIcon, [&](const std::string& l) { note("log " + l); });
  icon.Start();
  // Declared after the icon, so a failed ASSERT releases the mutex before the icon's destructor
  // joins a thread that may be waiting in note.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return !calls.empty(); })) << "the tray never became ready";
  ASSERT_EQ(calls[0], "ready");
  HWND hwnd = FindWindowW(desktop::win32::kTrayWindowClass, nullptr);
  ASSERT_NE(hwnd, nullptr);
  // The hidden row is posted first. Messages to one window are handled in order, so once "about"
  // is seen the upgrade command has already been handled.
  PostMessageW(hwnd, WM_COMMAND, desktop::kTrayFirstCommand + static_cast<int>(TrayRow::Upgrade), 0);
  PostMessageW(hwnd, WM_COMMAND, desktop::kTrayFirstCommand + static_cast<int>(TrayRow::About), 0);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return calls.size() >= 2; })) << "the about row never ran";
  EXPECT_EQ(calls, (std::vector<std::string>{"ready", "about"})) << "the hidden upgrade row did nothing";
  // End joins the icon's thread, which could need this mutex in note.
  lk.unlock();
  icon.End();
  tray->Wait();
  EXPECT_EQ(FindWindowW(desktop::win32::kTrayWindowClass, nullptr), nullptr) << "the window is gone after End";
}

}  // namespace
