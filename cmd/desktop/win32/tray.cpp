#include "cmd/desktop/win32/tray.h"

#include <shellapi.h>

#include <chrono>
#include <cwchar>

#include <fmt/format.h>

#include "cmd/desktop/texts.h"
#include "pkg/sys/win32/wide.h"
#include "pkg/sys/win32/windowstate.h"

namespace desktop::win32 {

namespace {

constexpr UINT kIconId = 1;
constexpr UINT kCallback = WM_APP + 1;  // the icon's mouse events
constexpr UINT kRefresh = WM_APP + 2;   // the icon or its tooltip changed
constexpr UINT kQuit = WM_APP + 3;      // remove the icon and end the loop
constexpr size_t kTipUnits = 127;       // szTip holds 128 units with its terminator
// The notification area may come up after the program (a log-on start, Wine's explorer being
// started by our first window): adding the icon is tried again for a while before giving up.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 500;
constexpr int kRetries = 120;

// An ICO file of one image: the image's data follows the 6-byte header and one 16-byte entry.
HICON iconFromICO(const std::string& ico) {
  constexpr size_t kHeader = 6 + 16;
  if (ico.size() <= kHeader) return nullptr;
  auto* data = reinterpret_cast<BYTE*>(const_cast<char*>(ico.data())) + kHeader;
  return CreateIconFromResourceEx(data, static_cast<DWORD>(ico.size() - kHeader), TRUE, 0x00030000, 0, 0,
                                  LR_DEFAULTCOLOR);
}

}  // namespace

HMENU BuildTrayMenu(const TrayView& view) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (int p = 0; p < kTrayRows; ++p) {
    if (static_cast<TrayRow>(p) == TrayRow::About) AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    const TrayItem& i = view.rows[static_cast<size_t>(p)];
    if (!i.shown) continue;
    UINT flags = MF_STRING | (i.enabled ? MF_ENABLED : MF_GRAYED) | (i.checked ? MF_CHECKED : MF_UNCHECKED);
    std::wstring label = sys::win32::Widen(MenuLabel(i.title));
    AppendMenuW(menu, flags, static_cast<UINT_PTR>(kTrayFirstCommand + p), label.c_str());
  }
  return menu;
}

NotifyIcon::NotifyIcon(std::shared_ptr<Tray> tray, std::function<std::string(bool connected)> icon,
                       std::function<void(const std::string&)> debugLog)
    : tray_(std::move(tray)), icon_(std::move(icon)), debugLog_(std::move(debugLog)) {}

NotifyIcon::~NotifyIcon() { End(); }

void NotifyIcon::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable() || quit_) return;
  thread_ = std::thread([this] { loop(); });
}

void NotifyIcon::Quit() {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    if (hwnd_) PostMessageW(hwnd_, kQuit, 0, 0);
  }
  cv_.notify_all();
}

void NotifyIcon::End() {
  Quit();
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
  tray_->SetBackEnd({}, {});
}

void NotifyIcon::loop() {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = inst;
  wc.lpszClassName = kTrayWindowClass;
  RegisterClassExW(&wc);  // fails harmlessly when a second icon of this process registered it
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window (not message-only) so that Explorer's broadcast reaches it. The
  // first window of a process waits for the desktop, which a busy system may not have ready yet.
  HWND hwnd = nullptr;
  for (int tries = 1;; ++tries) {
    hwnd = CreateWindowExW(0, kTrayWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, inst, this);
    if (hwnd) break;
    const DWORD err = GetLastError();
    std::unique_lock lk(mu_);
    if (tries >= kRetries || cv_.wait_for(lk, std::chrono::milliseconds(kRetryMs), [&] { return quit_; })) {
      lk.unlock();
      debugLog_(fmt::format(fmt::runtime(texts::kLogNoTray), "CreateWindowExW: " + sys::win32::ErrorText(err)));
      return;
    }
  }
  {
    std::lock_guard lk(mu_);
    hwnd_ = hwnd;
    if (quit_) PostMessageW(hwnd, kQuit, 0, 0);
  }
  if (!tryAdd()) SetTimer(hwnd, kRetryTimer, kRetryMs, nullptr);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (hicon_) DestroyIcon(hicon_);
  hicon_ = nullptr;
}

bool NotifyIcon::setIcon(DWORD op) {
  const TrayView view = tray_->View();
  HICON next = iconFromICO(icon_(view.connected));
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (next ? NIF_ICON : 0);
  nid.uCallbackMessage = kCallback;
  nid.hIcon = next;
  std::wstring tip = sys::win32::Widen(CutUTF16Units(view.ready ? view.tip : std::string(), kTipUnits));
  std::wcsncpy(nid.szTip, tip.c_str(), kTipUnits);
  if (!Shell_NotifyIconW(op, &nid)) {
    if (next) DestroyIcon(next);
    return false;
  }
  if (next) {
    if (hicon_) DestroyIcon(hicon_);
    hicon_ = next;
  }
  return true;
}

// Adds the icon; once it is there the tray becomes ready.
bool NotifyIcon::tryAdd() {
  if (added_) return true;
  if (!setIcon(NIM_ADD)) return false;
  added_ = true;
  tray_->SetBackEnd([this] {
    std::lock_guard lk(mu_);
    if (hwnd_) PostMessageW(hwnd_, kRefresh, 0, 0);
  }, [this] { Quit(); });
  tray_->OnReady();
  return true;
}

void NotifyIcon::retry(HWND hwnd) {
  if (tryAdd()) {
    KillTimer(hwnd, kRetryTimer);
    return;
  }
  if (++retries_ < kRetries) return;
  KillTimer(hwnd, kRetryTimer);
  debugLog_(fmt::format(fmt::runtime(texts::kLogNoTray), "Shell_NotifyIconW"));
  PostMessageW(hwnd, kQuit, 0, 0);
}

void NotifyIcon::showMenu() {
  HMENU menu = BuildTrayMenu(tray_->View());
  if (!menu) return;
  POINT pt{};
  GetCursorPos(&pt);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd_);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, pt.x, pt.y, hwnd_, nullptr);
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

LRESULT CALLBACK NotifyIcon::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = sys::win32::WindowState<NotifyIcon>(hwnd, msg, lp);
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT NotifyIcon::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == taskbarCreated_ && taskbarCreated_ != 0) {
    // Explorer (re)started: an icon it held is gone and is added again.
    if (added_) setIcon(NIM_ADD);
    else if (tryAdd()) KillTimer(hwnd, kRetryTimer);
    return 0;
  }
  switch (msg) {
    case WM_TIMER:
      if (wp == kRetryTimer) retry(hwnd);
      return 0;
    case kCallback:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) showMenu();
      return 0;
    case kRefresh:
      setIcon(NIM_MODIFY);
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id >= kTrayFirstCommand && id < kTrayFirstCommand + kTrayRows) tray_->Choose(id - kTrayFirstCommand);
      return 0;
    }
    case kQuit: {
      NOTIFYICONDATAW nid{};
      nid.cbSize = sizeof nid;
      nid.hWnd = hwnd;
      nid.uID = kIconId;
      Shell_NotifyIconW(NIM_DELETE, &nid);
      {
        std::lock_guard lk(mu_);
        hwnd_ = nullptr;
      }
      DestroyWindow(hwnd);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace desktop::win32
