// UI Automation back end: the element under the point and its control-view ancestors.
#include <fmt/format.h>

#include "pkg/shotwinuia/texts.h"
#include "pkg/shotwinuia/win32/com.h"

namespace shotwinuia {

namespace {

// A property read into a variant the caller clears; empty when the read fails.
variant prop(void* element, int id) {
  // Ownership passes to the caller, who must clear v after copying out what it needs; rect,
  // strProp and intProp do so before they return.
  variant v;
  if (FAILED(comCall(element, slot::kGetPropertyValue, id, &v))) v.clear();
  return v;
}

shotwin::Rect rect(void* element) {
  variant v = prop(element, kPropBoundingRect);
  std::optional<shotwin::Rect> r;
  if (auto d = v.asDoubles()) r = rectFromDoubles(*d);
  v.clear();
  // A failed read, a value that is no array of doubles and an array that rectFromDoubles turns
  // down all end as an empty rectangle.
  return r.value_or(shotwin::Rect{});
}

std::string strProp(void* element, int id) {
  variant v = prop(element, id);
  std::string s = v.asString().value_or("");
  v.clear();
  return s;
}

int32_t intProp(void* element, int id) {
  variant v = prop(element, id);
  const int32_t n = v.asInt().value_or(0);
  v.clear();
  return n;
}

Raw describe(void* element) {
  Raw r;
  r.Rect = rect(element);
  r.Name = strProp(element, kPropName);
  r.ControlTypeID = intProp(element, kPropControlType);
  // The cast to uint32_t keeps a handle with its top bit set from being sign-extended if it is
  // widened: -1 becomes 0xFFFFFFFF.
  r.HWND = uint32_t(intProp(element, kPropNativeWindow));
  return r;
}

}  // namespace

zum::Result<uiaClient> newUIAClient() {
  auto com = comInit();
  if (!com) return std::unexpected(com.error());
  auto root = coCreateInstance(kCLSIDCUIAutomation, kIIDIUIAutomation);
  if (!root) {
    const auto text = fmt::format(fmt::runtime(texts::kUIACreateFailed), root.error().message);
    return std::unexpected(zum::Wrap(root.error(), text));
  }
  void* walker = nullptr;
  // A missing walker is no error: uiaChain then returns the element alone, without ancestors.
  if (FAILED(comCall(root->get(), slot::kControlViewWalker, &walker))) walker = nullptr;
  return uiaClient{std::move(*com), std::move(*root), comRef(walker)};
}

zum::Result<std::vector<Raw>> uiaClient::elementFromPoint(int x, int y) const {
  void* element = nullptr;
  const HRESULT hr = comCall(root.get(), slot::kElementFromPoint, packPoint(x, y), &element);
  if (FAILED(hr)) {
    // The call may have stored an element even though it failed, and no comRef owns it yet.
    releaseIface(element);
    return std::unexpected(hresultError(texts::kUIAFromPointFailed, hr));
  }
  // Success with a null element is possible, so it gets its own error.
  if (!element) return zum::Fail(texts::kUIANoElement);
  return uiaChain(comRef(element), walker.get(), kMaxChain);
}

std::vector<Raw> uiaChain(comRef element, void* walker, int max) {
  std::vector<comRef> held;
  held.push_back(std::move(element));
  std::vector<Raw> raws;
  for (int i = 0; i < max; ++i) {
    void* current = held.back().get();
    raws.push_back(describe(current));
    // Stops before asking for a parent that would not be described: with max 3, elements 0, 1 and
    // 2 are described and only two parents are fetched.
    if (!walker || i + 1 == max) break;
    void* parent = nullptr;
    const HRESULT hr = comCall(walker, slot::kGetParentElement, current, &parent);
    // The parent is taken into held before hr is looked at, so a pointer delivered along with a
    // failure is released too.
    if (parent) held.emplace_back(parent);
    if (FAILED(hr) || !parent) break;
  }
  return raws;  // held releases every element, the first included
}

zum::Result<std::vector<Raw>> elementFromPointUIA(int x, int y) {
  // Comes before any UI Automation call, because Windows scales the coordinates of a process that
  // is not DPI aware.
  if (!EnsureDPIAwareness().ok) return zum::Fail(texts::kDPIFailed);
  auto client = newUIAClient();
  if (!client) return std::unexpected(client.error());
  return client->elementFromPoint(x, y);
}

}  // namespace shotwinuia
