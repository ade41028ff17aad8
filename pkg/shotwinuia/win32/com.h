#pragma once
// COM reached by hand: mingw's headers lack the UI Automation interfaces, so every interface,
// IAccessible too, is called by its vtable slot, and every system function is bound by name on
// first use. Shared by the two back ends and their tests.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/shotwinuia/shotwinuia.h"

namespace shotwinuia {

// CLSID_CUIAutomation, IID_IUIAutomation, IID_IAccessible.
inline constexpr GUID kCLSIDCUIAutomation{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr GUID kIIDIUIAutomation{0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr GUID kIIDIAccessible{0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Vtable slots, 0-based.
namespace slot {
inline constexpr int kQueryInterface = 0;
inline constexpr int kRelease = 2;
inline constexpr int kElementFromPoint = 7;        // IUIAutomation
inline constexpr int kControlViewWalker = 14;      // IUIAutomation
inline constexpr int kGetPropertyValue = 10;       // IUIAutomationElement
inline constexpr int kGetParentElement = 3;        // IUIAutomationTreeWalker
inline constexpr int kAccParent = 7;               // IAccessible
inline constexpr int kAccName = 10;                // IAccessible
inline constexpr int kAccRole = 13;                // IAccessible
inline constexpr int kAccLocation = 22;            // IAccessible
}  // namespace slot

// UI Automation property ids.
inline constexpr int kPropBoundingRect = 30001;
inline constexpr int kPropControlType = 30003;
inline constexpr int kPropName = 30005;
inline constexpr int kPropNativeWindow = 30020;

// The system function name exported by dll, resolved once; the error names it.
zum::Result<void*> addr(const wchar_t* dll, const char* name);

template <class F>
zum::Result<F> bound(const wchar_t* dll, const char* name) {
  auto p = addr(dll, name);
  if (!p) return std::unexpected(p.error());
  return reinterpret_cast<F>(*p);
}

// Calls slot of obj's vtable with obj first; E_POINTER for a null object, vtable or slot.
template <class... A>
HRESULT comCall(void* obj, int slot, A... args) {
  if (!obj) return E_POINTER;
  void* const* vtbl = *static_cast<void* const* const*>(obj);
  if (!vtbl || !vtbl[slot]) return E_POINTER;
  using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, A...);
  return reinterpret_cast<Fn>(vtbl[slot])(obj, args...);
}

// A POINT passed by value: x in the low, y in the high 32 bits.
inline uint64_t packPoint(int32_t x, int32_t y) { return uint64_t(uint32_t(x)) | (uint64_t(uint32_t(y)) << 32); }

// One interface pointer, released (slot 2) when the holder goes.
class comRef {
 public:
  comRef() = default;
  explicit comRef(void* p) : p_(p) {}
  comRef(comRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  comRef& operator=(comRef&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~comRef() { reset(); }
  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset(void* p = nullptr);

 private:
  void* p_ = nullptr;
};

// text with the HRESULT filled in as "0x%08X".
zum::Error hresultError(const char* text, HRESULT hr);

void releaseIface(void* obj);
zum::Result<comRef> queryInterface(void* obj, const GUID& iid);
zum::Result<comRef> coCreateInstance(const GUID& clsid, const GUID& iid);

// COM on the calling thread for the scope's life. A thread already in another apartment keeps
// it, and then nothing is uninitialised.
class comScope {
 public:
  comScope() = default;
  explicit comScope(bool uninit) : uninit_(uninit) {}
  comScope(comScope&& o) noexcept : uninit_(std::exchange(o.uninit_, false)) {}
  comScope& operator=(comScope&&) = delete;
  ~comScope();

 private:
  bool uninit_ = false;
};

zum::Result<comScope> comInit();

// The VARIANT layout: tag at 0, value at 8, 24 bytes.
struct variant {
  uint16_t tag = 0;
  uint16_t reserved[3] = {};
  uint64_t value = 0;
  uint64_t extra = 0;

  static constexpr uint16_t kInt32 = 3;
  static constexpr uint16_t kBSTR = 8;
  static constexpr uint16_t kDoubles = 0x2000 | 5;

  static variant ofInt(int32_t v) { return {kInt32, {}, uint64_t(uint32_t(v)), 0}; }
  // VariantClear, then tag and value zeroed.
  void clear();
  std::optional<std::string> asString() const;
  std::optional<int32_t> asInt() const;
  std::optional<std::vector<double>> asDoubles() const;
};
static_assert(sizeof(variant) == 24 && offsetof(variant, value) == 8);

std::string bstrToString(const wchar_t* b);
void freeBSTR(wchar_t* b);
// 1..64 doubles of a one-dimensional SAFEARRAY; nothing on any failure.
std::optional<std::vector<double>> safeArrayDoubles(void* array);

// UI Automation: the automation object and its control-view walker (may be absent). Released
// walker first, then the object, then COM.
struct uiaClient {
  comScope com;
  comRef root;
  comRef walker;

  zum::Result<std::vector<Raw>> elementFromPoint(int x, int y) const;
};

zum::Result<uiaClient> newUIAClient();
// The element and its control-view ancestors, at most max; every element is released.
std::vector<Raw> uiaChain(comRef element, void* walker, int max);
zum::Result<std::vector<Raw>> elementFromPointUIA(int x, int y);

// MSAA: the accessible object under a point and its child id.
struct accessibleAt {
  comRef acc;
  variant child;
};
zum::Result<accessibleAt> accessibleFromPoint(int x, int y);
// The object and its parents, at most max, each with window top; every object is released.
std::vector<Raw> msaaChain(comRef acc, const variant& child, uintptr_t top, int max);
zum::Result<std::vector<Raw>> elementFromPointMSAA(int x, int y);

}  // namespace shotwinuia
