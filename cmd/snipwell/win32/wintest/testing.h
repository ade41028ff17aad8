#pragma once
// Helper windows for the window tests: plain popups of this process, destroyed with their owner
// object, at places the tests choose on the shared test display.
#include <windows.h>

#include <string>

namespace snipwell::testing {

// A top-level popup window brought to the top of the z-order; shown unless hidden is set.
class helperWindow {
 public:
  helperWindow(RECT r, const wchar_t* title, DWORD exStyle = 0, bool hidden = false,
               const wchar_t* className = L"SnipwellTestWindow");
  ~helperWindow();
  helperWindow(const helperWindow&) = delete;
  helperWindow& operator=(const helperWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  // A child window of the given class and text at r (client coordinates).
  HWND child(const wchar_t* className, const wchar_t* text, RECT r, bool visible = true);

 private:
  HWND hwnd_ = nullptr;
};

}  // namespace snipwell::testing
