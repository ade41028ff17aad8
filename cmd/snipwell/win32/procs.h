#pragma once
// Windows procedures looked up by name on first use, so that a system without one fails only
// the step that needs it.
#include <windows.h>

namespace snipwell {

template <class F>
F proc(const wchar_t* dll, const char* name) {
  HMODULE m = GetModuleHandleW(dll);
  if (!m) m = LoadLibraryW(dll);
  return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

}  // namespace snipwell

// A member of a procedure table: the procedure of that name from dll, null when missing.
#define SNIPWELL_PROC(dll, name) decltype(&::name) name = ::snipwell::proc<decltype(&::name)>(dll, #name)
