/*
 * Turns raw COM calls into values that own or copy what they got: interface pointers go into
 * comRef, apartment entry into comScope, and BSTRs and arrays are copied into standard containers.
 * Calls that create or query an interface report a zum error, while the value readers answer an
 * empty optional or string. Function pointers sit in function-local statics, so a failed lookup is
 * remembered as well. A thread needs its comInit scope before coCreateInstance, and that scope
 * must outlive the interfaces obtained under it.
 */
#include "pkg/shotwinuia/win32/com.h"

#include <fmt/format.h>
#include <oleauto.h>

#include <algorithm>

#include "pkg/shotwinuia/texts.h"
#include "pkg/sys/win32/proc.h"
#include "pkg/sys/win32/wide.h"

namespace shotwinuia {

// A variant is handed to system functions that expect a VARIANT. Were it smaller, they would write
// past its end.
static_assert(sizeof(VARIANT) == sizeof(variant));

namespace {

using CoInitializeExFn = HRESULT(WINAPI*)(void*, DWORD);
using CoUninitializeFn = void(WINAPI*)();
using CoCreateInstanceFn = HRESULT(WINAPI*)(const GUID*, void*, DWORD, const GUID*, void**);
using VariantClearFn = HRESULT(WINAPI*)(variant*);
using SysStringLenFn = UINT(WINAPI*)(const wchar_t*);
using SysFreeStringFn = void(WINAPI*)(wchar_t*);
using SafeArrayBoundFn = HRESULT(WINAPI*)(void*, UINT, LONG*);
using SafeArrayAccessDataFn = HRESULT(WINAPI*)(void*, void**);
using SafeArrayUnaccessDataFn = HRESULT(WINAPI*)(void*);

constexpr const wchar_t* kOle32 = L"ole32.dll";
constexpr const wchar_t* kOleAut32 = L"oleaut32.dll";
constexpr DWORD kApartmentThreaded = 2;
constexpr DWORD kInprocServer = 1;
constexpr int kMaxArray = 64;

// Drops the cause of a failed lookup, for callers that only need to know whether the function is
// there.
template <class F>
F optional(const zum::Result<F>& f) {
  return f ? *f : nullptr;
}

}  // namespace

// The text must hold exactly one placeholder's worth of meaning, the HRESULT; it is parsed at run
// time.
zum::Error hresultError(const char* text, HRESULT hr) {
  return zum::Error{fmt::format(fmt::runtime(text), hresultText(int32_t(hr))), ""};
}

zum::Result<void*> addr(const wchar_t* dll, const char* name) {
  void* p = sys::win32::ProcAddress(dll, name);
  if (!p) {
    // Read the last error before anything else runs, since another system call could overwrite it.
    const zum::Error cause{sys::win32::ErrorText(GetLastError()), ""};
    return std::unexpected(zum::Wrap(cause, fmt::format(fmt::runtime(texts::kNoExport), name, cause.message)));
  }
  return p;
}

// Takes over the reference p carries, without AddRef. The new pointer is stored before the old one
// is released, so the holder never shows a released pointer.
void comRef::reset(void* p) {
  releaseIface(std::exchange(p_, p));
}

void releaseIface(void* obj) {
  if (obj) comCall(obj, slot::kRelease);
}

zum::Result<comRef> queryInterface(void* obj, const GUID& iid) {
  void* out = nullptr;
  const HRESULT hr = comCall(obj, slot::kQueryInterface, &iid, &out);
  if (FAILED(hr)) return std::unexpected(hresultError(texts::kQueryInterfaceFailed, hr));
  if (!out) return zum::Fail(texts::kQueryInterfaceNoInterface);
  return comRef(out);
}

zum::Result<comRef> coCreateInstance(const GUID& clsid, const GUID& iid) {
  // The lookup runs once, on the first call, and its result serves all later ones.
  static const auto create = bound<CoCreateInstanceFn>(kOle32, "CoCreateInstance");
  if (!create) return std::unexpected(create.error());
  void* out = nullptr;
  const HRESULT hr = (*create)(&clsid, nullptr, kInprocServer, &iid, &out);
  if (FAILED(hr)) return std::unexpected(hresultError(texts::kCoCreateFailed, hr));
  if (!out) return zum::Fail(texts::kCoCreateNoPointer);
  return comRef(out);
}

// Every OS thread is its own task here, so the thread needs no pinning.
zum::Result<comScope> comInit() {
  static const auto init = bound<CoInitializeExFn>(kOle32, "CoInitializeEx");
  if (!init) return std::unexpected(init.error());
  const HRESULT hr = (*init)(nullptr, kApartmentThreaded);
  // The thread is already in a different apartment. This call added no count, so the scope must
  // not take one away.
  if (hr == RPC_E_CHANGED_MODE) return comScope(false);
  // S_FALSE means COM was already initialised in this mode, yet it still adds a count that needs
  // its own CoUninitialize.
  if (hr == S_OK || hr == S_FALSE) return comScope(true);
  return std::unexpected(hresultError(texts::kCoInitFailed, hr));
}

// CoUninitialize acts on the calling thread, so a scope has to end on the thread that began it. A
// moved-from scope does nothing.
comScope::~comScope() {
  static const auto uninit = bound<CoUninitializeFn>(kOle32, "CoUninitialize");
  if (uninit_ && uninit) (*uninit)();
}

// VariantClear frees the string or array the value points to. Zeroing afterwards makes a second
// clear harmless.
void variant::clear() {
  static const auto variantClear = bound<VariantClearFn>(kOleAut32, "VariantClear");
  if (variantClear) (*variantClear)(this);
  tag = 0;
  value = 0;
}

std::optional<std::string> variant::asString() const {
  if (tag != kBSTR || value == 0) return std::nullopt;
  return bstrToString(reinterpret_cast<const wchar_t*>(value));
}

std::optional<int32_t> variant::asInt() const {
  if (tag != kInt32) return std::nullopt;
  // Only the low 32 bits count: 0xFFFFFFFD reads as -3.
  return int32_t(uint32_t(value));
}

std::optional<std::vector<double>> variant::asDoubles() const {
  if (tag != kDoubles || value == 0) return std::nullopt;
  return safeArrayDoubles(reinterpret_cast<void*>(value));
}

std::string bstrToString(const wchar_t* b) {
  static const auto len = bound<SysStringLenFn>(kOleAut32, "SysStringLen");
  if (!b || !len) return {};
  // The length comes from the BSTR's own prefix, so embedded nulls survive, and b must be a real
  // BSTR rather than any wide string.
  const UINT n = (*len)(b);
  if (n == 0) return {};
  return sys::win32::Narrow(std::wstring_view(b, n));
}

void freeBSTR(wchar_t* b) {
  static const auto sysFree = bound<SysFreeStringFn>(kOleAut32, "SysFreeString");
  if (b && sysFree) (*sysFree)(b);
}

// The element type is not checked here; asDoubles does that through the tag, and a direct caller
// must know the array holds doubles.
std::optional<std::vector<double>> safeArrayDoubles(void* array) {
  static const auto lower = optional(bound<SafeArrayBoundFn>(kOleAut32, "SafeArrayGetLBound"));
  static const auto upper = optional(bound<SafeArrayBoundFn>(kOleAut32, "SafeArrayGetUBound"));
  static const auto access = optional(bound<SafeArrayAccessDataFn>(kOleAut32, "SafeArrayAccessData"));
  static const auto unaccess = optional(bound<SafeArrayUnaccessDataFn>(kOleAut32, "SafeArrayUnaccessData"));
  if (!array || !lower || !upper || !access || !unaccess) return std::nullopt;
  LONG lo = 0, hi = -1;
  if (FAILED(lower(array, 1, &lo)) || FAILED(upper(array, 1, &hi))) return std::nullopt;
  // Bounds are inclusive and subtracted in 64 bits to avoid overflow: 5 to 8 gives 4, and an empty
  // array, 0 to -1, gives 0 and is refused.
  const int64_t n = int64_t(hi) - int64_t(lo) + 1;
  if (n < 1 || n > kMaxArray) return std::nullopt;
  std::vector<double> out(static_cast<size_t>(n));  // before the lock: nothing throws while it is held
  void* data = nullptr;
  if (FAILED(access(array, &data))) return std::nullopt;
  // A successful access has locked the array, so even a null data pointer must reach the unaccess
  // below before returning.
  const bool got = data != nullptr;
  if (got) std::copy_n(static_cast<const double*>(data), out.size(), out.begin());
  unaccess(array);
  if (!got) return std::nullopt;
  return out;
}

}  // namespace shotwinuia
