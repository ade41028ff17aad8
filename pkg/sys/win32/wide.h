#pragma once
// UTF-8 <-> UTF-16 for the Win32 calls; the code above the seam speaks UTF-8 only.
#include <windows.h>

#include <string>
#include <string_view>

namespace sys::win32 {

inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

namespace internal {

// The system's message for code in UTF-8 with the characters of drop taken off its end;
// "Win32 error N" when the system has none.
inline std::string SystemMessage(DWORD code, std::string_view drop) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    out = Narrow(std::wstring_view(buf, n));
    while (!out.empty() && drop.find(out.back()) != std::string_view::npos) out.pop_back();
  }
  if (buf) LocalFree(buf);
  if (out.empty()) out = "Win32 error " + std::to_string(code);
  return out;
}

}  // namespace internal

// The system's message for a Win32 error code, in UTF-8 without the trailing line break and
// full stop: the form that follows an operation and a path.
inline std::string ErrorText(DWORD code) { return internal::SystemMessage(code, "\r\n ."); }

// The system's message as it writes it, full stop kept, without the trailing line break: the
// form CorvaneShot shows after its own words.
inline std::string ErrorSentence(DWORD code) { return internal::SystemMessage(code, "\r\n "); }

}  // namespace sys::win32
