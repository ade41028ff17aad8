/*
 * Lets one instance of the program run per id and passes later launches to it. The first one keeps
 * a named mutex open and runs a hidden message window on a thread of its own. A later one finds
 * that window by its class name, sends its arguments and current folder as WM_COPYDATA, and gets a
 * null lock back once they are taken. The callback for such launches runs on the window's thread,
 * not on the thread that called AcquireInstance.
 */
#include <windows.h>

#include <chrono>
#include <future>
#include <thread>

#include "pkg/sys/instance.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/wide.h"
#include "pkg/sys/win32/windowstate.h"

namespace sys {

namespace {

constexpr ULONG_PTR kLaunchTag = 0x7a756d31;  // "zum1": marks our WM_COPYDATA

// Lives inside WinLock while the window holds a pointer to it, which stays valid because the
// destructor joins the window's thread before members go away.
struct LaunchState {
  std::function<void(SecondLaunch)> onSecond;
};

LRESULT CALLBACK instanceProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
    auto* st = win32::WindowState<LaunchState>(hwnd, msg, lp);
    // FALSE reaches the sender as the result of its message, and AcquireInstance there treats
    // anything but TRUE as a refusal.
    if (!cds || cds->dwData != kLaunchTag || !st) return FALSE;
    // Copied before ReplyMessage: the sender's block is valid only until the sender is let go.
    std::string data(static_cast<const char*>(cds->lpData), cds->cbData);
    ReplyMessage(TRUE);  // the later launch may end now; the handler runs on our time
    // Data that does not decode is dropped here, although the sender has already been told TRUE.
    if (auto launch = DecodeLaunch(data); launch && st->onSecond) st->onSecond(std::move(*launch));
    return TRUE;
  }
  if (msg == WM_CLOSE) {
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class WinLock : public InstanceLock {
 public:
  WinLock(HANDLE mutex, std::wstring cls, std::function<void(SecondLaunch)> onSecond) : mutex_(mutex), cls_(std::move(cls)) {
    state_.onSecond = std::move(onSecond);
  }
  // Returns once the window exists or has failed. hwnd_ is written before set_value and read after
  // get, which orders the two threads.
  zum::Status Start() {
    std::promise<std::string> ready;
    auto fut = ready.get_future();
    thread_ = std::thread([this, &ready] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = instanceProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = cls_.c_str();
      // A failure here is not looked at by itself; it shows up as a failed CreateWindowExW.
      RegisterClassW(&wc);
      hwnd_ = CreateWindowExW(0, cls_.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
      if (!hwnd_) {
        ready.set_value("CreateWindow: " + win32::ErrorText(GetLastError()));
        return;
      }
      win32::SetWindowState(hwnd_, &state_);
      ready.set_value("");
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    });
    std::string err = fut.get();
    if (!err.empty()) {
      // The thread has reported its error and is ending; it must be joined, because destroying a
      // joinable thread ends the program.
      thread_.join();
      return zum::Fail(err);
    }
    return zum::Ok();
  }
  ~WinLock() override {
    // Posted, because only the thread that made a window may destroy it. The chain WM_CLOSE,
    // WM_DESTROY, WM_QUIT ends the loop, and then the join can finish. So the lock must not be
    // destroyed from inside onSecond, where the thread would join itself.
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
    UnregisterClassW(cls_.c_str(), GetModuleHandleW(nullptr));
    win32::Close(mutex_);
  }

 private:
  HANDLE mutex_;
  std::wstring cls_;
  LaunchState state_;
  HWND hwnd_ = nullptr;
  std::thread thread_;
};

std::string currentDir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(std::size(buf)), buf);
  // When the buffer is too small n is the size needed, which is not below its length; the folder
  // is then sent as empty.
  return n && n < std::size(buf) ? win32::Narrow(std::wstring_view(buf, n)) : std::string();
}

}  // namespace

zum::Result<std::unique_ptr<InstanceLock>> AcquireInstance(const std::string& id, const std::vector<std::string>& args,
                                                          std::function<void(SecondLaunch)> onSecond) {
  std::wstring wid = win32::Widen(id);
  std::wstring cls = wid + L"-instance";
  HANDLE mutex = win32::Own(CreateMutexW(nullptr, FALSE, (L"Local\\" + wid).c_str()));
  if (!mutex) return zum::Fail("CreateMutex: " + win32::ErrorText(GetLastError()));
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    auto lock = std::make_unique<WinLock>(mutex, cls, std::move(onSecond));
    // On failure lock goes out of scope and its destructor closes the mutex.
    if (auto st = lock->Start(); !st) return std::unexpected(st.error());
    return std::unique_ptr<InstanceLock>(std::move(lock));
  }
  win32::Close(mutex);
  // The first instance may not have made its window yet: look for a few seconds.
  std::string msg = EncodeLaunch({args, currentDir()});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // Message-only windows are not among the top-level ones, so the search has to name
    // HWND_MESSAGE as the parent.
    HWND target = FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr);
    if (target) {
      COPYDATASTRUCT cds{kLaunchTag, static_cast<DWORD>(msg.size()), msg.data()};
      DWORD_PTR result = 0;
      if (SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 10000, &result) &&
          result == TRUE)
        return std::unique_ptr<InstanceLock>();
      return zum::Fail("the running instance did not take the launch");
    }
    // Checked after the search, so the window is looked for at least once, then about every 50 ms.
    if (std::chrono::steady_clock::now() > deadline) return zum::Fail("the running instance has no message window");
    Sleep(50);
  }
}

}  // namespace sys
