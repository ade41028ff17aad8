#pragma once
// Procedures looked up by name on first use: those older Windows lacks (a system without one
// fails only the step that needs it instead of refusing to start the program) and those no
// import library offers (ntdll's, Wine's own). Every other procedure is linked normally.
#include <windows.h>

namespace sys::win32 {

// The procedure name of dll (loaded when the process has not loaded it yet); null when the
// system has none, GetLastError then saying why.
inline void* ProcAddress(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  return m ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

template <class F>
F Proc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F>(ProcAddress(dll, name));
}

}  // namespace sys::win32
