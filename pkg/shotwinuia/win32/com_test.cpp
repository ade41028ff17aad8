// The two back ends against fake COM objects whose vtables are filled by slot, and the COM
// plumbing against the system's own.
#include "pkg/shotwinuia/win32/com.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace shotwinuia {
namespace {

using slotTable = std::vector<void*>;

// Slots not listed stay null, so comCall answers E_POINTER when the code calls something the fake
// does not offer. The table's 32 entries cover the highest slot in use, 22.
slotTable fillSlots(std::initializer_list<std::pair<int, void*>> filled) {
  slotTable t(32, nullptr);
  for (auto [slot, fn] : filled) t[size_t(slot)] = fn;
  return t;
}

// Erases the signature so that different functions fit one table. comCall rebuilds it from the
// arguments it is given, so a fake's parameters must match the call exactly.
template <class F>
void* fn(F f) {
  return reinterpret_cast<void*>(f);
}

// Every fake object starts with one reference, handed to the code under test.
struct fakeObject {
  // Must stay the first member: comCall reads the object's first pointer as its vtable.
  void* const* vtbl;
  // Leads a callback, which gets only the raw interface pointer, back to the test's settings and
  // records.
  struct world* owner;
  int index;
  int refs = 1;
};

struct world {
  // A deque keeps its elements in place on push_back. A vector could move them and leave the code
  // under test with dangling pointers.
  std::deque<fakeObject> objects;

  // The object keeps only a pointer into the table, so t must outlive it; the tables used here are
  // all static.
  fakeObject* make(const slotTable& t, int index) {
    objects.push_back({t.data(), this, index});
    return &objects.back();
  }
  // Every object handed out was released exactly once.
  void expectAllReleased() const {
    // Objects stay in the deque after their last release, so the count can still be read: 1 means
    // a leak, -1 a double release.
    for (const fakeObject& o : objects) EXPECT_EQ(o.refs, 0) << "object " << o.index;
  }
};

fakeObject& self(void* p) { return *static_cast<fakeObject*>(p); }

ULONG STDMETHODCALLTYPE release(void* p) { return ULONG(--self(p).refs); }

// ---- UI Automation: an automation object, a walker and a chain of elements.

struct uiaWorld : world {
  int depth = 1;  // elements from the one under the point up to the root
  // The defaults match no property id and no element, so nothing fails unless a test sets both.
  int failProp = 0, failAt = -1;  // a property read that fails on one element
  bool withWalker = true;
  HRESULT fromPointHr = S_OK;
  bool fromPointGivesNothing = false;
  int64_t askedX = 0, askedY = 0;

  // Each index gives a different rectangle with a positive size, so mixed-up elements show:
  // element 0 is 0,0,100,50 and element 1 is 10,20,101,51.
  static shotwin::Rect rectOf(int i) { return {10.0 * i, 20.0 * i, 100.0 + i, 50.0 + i}; }
};

// The downcast holds because only a uiaWorld makes objects whose tables lead here.
uiaWorld& uiaOf(void* p) { return static_cast<uiaWorld&>(*self(p).owner); }

HRESULT STDMETHODCALLTYPE getProp(void* p, int id, variant* out) {
  const uiaWorld& w = uiaOf(p);
  const int i = self(p).index;
  // Leaves out untouched, so the reader has to cope with whatever it put there itself.
  if (id == w.failProp && i == w.failAt) return E_FAIL;
  *out = {};
  switch (id) {
    case kPropBoundingRect: {
      // Ownership of the array passes to the caller with the variant, as does the string below.
      // Only interface references are counted by the tests, not these.
      SAFEARRAY* a = SafeArrayCreateVector(VT_R8, 0, 4);
      double* d = nullptr;
      SafeArrayAccessData(a, reinterpret_cast<void**>(&d));
      const shotwin::Rect r = uiaWorld::rectOf(i);
      // UI Automation delivers a bounding rectangle as left, top, width, height.
      d[0] = r.X, d[1] = r.Y, d[2] = r.W, d[3] = r.H;
      SafeArrayUnaccessData(a);
      out->tag = variant::kDoubles;
      out->value = reinterpret_cast<uint64_t>(a);
      return S_OK;
    }
    case kPropName:
      out->tag = variant::kBSTR;
      // A non-ASCII name also checks the conversion from UTF-16 to UTF-8.
      out->value = reinterpret_cast<uint64_t>(SysAllocString((L"元素" + std::to_wstring(i)).c_str()));
      return S_OK;
    case kPropControlType: *out = variant::ofInt(50000 + i); return S_OK;
    // The top bit is set on purpose: element 1 gives 0x80000001, a negative int32. Widening it
    // with its sign would produce a wrong 64-bit handle.
    case kPropNativeWindow: *out = variant::ofInt(int32_t(0x80000000u + unsigned(i))); return S_OK;
  }
  return E_INVALIDARG;
}

const slotTable kElementSlots = fillSlots({{slot::kRelease, fn(release)}, {slot::kGetPropertyValue, fn(getProp)}});

// With depth 3 the walk goes 0, 1, 2 and then gets null. The root's missing parent comes with
// S_OK, so the result code alone does not end a walk.
HRESULT STDMETHODCALLTYPE getParent(void* p, void* element, void** parent) {
  uiaWorld& w = uiaOf(p);
  const int next = self(element).index + 1;
  *parent = next < w.depth ? w.make(kElementSlots, next) : nullptr;
  return S_OK;
}

// Takes the point as one 64-bit integer, the form packPoint produces for a POINT passed by value.
HRESULT STDMETHODCALLTYPE elementAt(void* p, uint64_t point, void** out) {
  uiaWorld& w = uiaOf(p);
  // Going through uint32_t keeps the low half only, and the signed cast restores the sign:
  // 0xFFFFFFF9 becomes -7.
  w.askedX = int32_t(uint32_t(point));
  w.askedY = int32_t(uint32_t(point >> 32));
  *out = nullptr;
  if (FAILED(w.fromPointHr)) return w.fromPointHr;
  // Element 0 is made anew for each question and belongs to the caller.
  if (!w.fromPointGivesNothing) *out = w.make(kElementSlots, 0);
  return S_OK;
}

const slotTable kWalkerSlots = fillSlots({{slot::kRelease, fn(release)}, {slot::kGetParentElement, fn(getParent)}});
const slotTable kRootSlots = fillSlots({{slot::kRelease, fn(release)}, {slot::kElementFromPoint, fn(elementAt)}});

// The default comScope neither initialises nor uninitialises COM, which the fakes do not need. The
// client dies on return and releases the root and walker, so a test can check the counts straight
// afterwards. Their indexes, -1 and -2, tell them apart from elements in a failure message.
zum::Result<std::vector<Raw>> askUIA(uiaWorld& w, int x, int y) {
  uiaClient c{comScope(), comRef(w.make(kRootSlots, -1)),
              comRef(w.withWalker ? w.make(kWalkerSlots, -2) : nullptr)};
  return c.elementFromPoint(x, y);
}

TEST(UIABackEnd, ReadsSixteenElementsOfADeeperChainAndReleasesEveryOne) {
  uiaWorld w;
  // Deeper than the limit of sixteen, so the limit and not the root ends the walk.
  w.depth = 20;
  // The negative x shows that packing one coordinate does not spill into the other.
  auto raws = askUIA(w, -7, 300);
  ASSERT_TRUE(raws) << raws.error().message;
  EXPECT_EQ(w.askedX, -7);
  EXPECT_EQ(w.askedY, 300);
  ASSERT_EQ(raws->size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const Raw& r = (*raws)[size_t(i)];
    EXPECT_EQ(r.Rect, uiaWorld::rectOf(i));
    EXPECT_EQ(r.Name, "元素" + std::to_string(i));
    EXPECT_EQ(r.ControlTypeID, 50000 + i);
    EXPECT_EQ(r.HWND, uintptr_t(0x80000000u + unsigned(i))) << "an unsigned 32-bit handle";
    EXPECT_FALSE(r.FromMSAA);
  }
  w.expectAllReleased();
}

// One property fails on the middle element of three. The other fields of that element must still
// be read, and the walk must go on to element 2.
TEST(UIABackEnd, AFailedPropertyLeavesItsFieldEmpty) {
  struct Case {
    int prop;
    Raw want;  // of element 1
  } cases[] = {
      {kPropBoundingRect, {{}, "元素1", 50001, 0x80000001u, false, ""}},
      {kPropName, {uiaWorld::rectOf(1), "", 50001, 0x80000001u, false, ""}},
      {kPropControlType, {uiaWorld::rectOf(1), "元素1", 0, 0x80000001u, false, ""}},
      {kPropNativeWindow, {uiaWorld::rectOf(1), "元素1", 50001, 0, false, ""}},
  };
  for (const Case& c : cases) {
    uiaWorld w;
    w.depth = 3;
    w.failProp = c.prop;
    w.failAt = 1;
    auto raws = askUIA(w, 1, 1);
    ASSERT_TRUE(raws);
    ASSERT_EQ(raws->size(), 3u) << c.prop;
    const Raw& r = (*raws)[1];
    EXPECT_EQ(r.Rect, c.want.Rect) << c.prop;
    EXPECT_EQ(r.Name, c.want.Name) << c.prop;
    EXPECT_EQ(r.ControlTypeID, c.want.ControlTypeID) << c.prop;
    EXPECT_EQ(r.HWND, c.want.HWND) << c.prop;
    w.expectAllReleased();
  }
}

TEST(UIABackEnd, WithoutAWalkerAnswersTheElementAlone) {
  uiaWorld w;
  w.depth = 5;
  // The chain has five elements, but without a walker there is no way to reach the other four.
  w.withWalker = false;
  auto raws = askUIA(w, 1, 1);
  ASSERT_TRUE(raws);
  ASSERT_EQ(raws->size(), 1u);
  EXPECT_EQ(raws->front().Name, "元素0");
  w.expectAllReleased();
}

TEST(UIABackEnd, SaysWhyThePointGaveNoElement) {
  uiaWorld failing;
  // E_ACCESSDENIED is 0x80070005, which must appear in the message with all eight digits.
  failing.fromPointHr = E_ACCESSDENIED;
  auto got = askUIA(failing, 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "IUIAutomation::ElementFromPoint 失败：HRESULT 0x80070005");
  failing.expectAllReleased();

  uiaWorld empty;
  // The call succeeds but hands back null, which needs a message of its own because there is no
  // failing HRESULT to show.
  empty.fromPointGivesNothing = true;
  got = askUIA(empty, 1, 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "ElementFromPoint 没给元素（该点下没有 UI 元素）");
  empty.expectAllReleased();
}

// ---- MSAA: accessible objects, each parent reached through a dispatch object.

struct level {
  LONG l = 0, t = 0, w = 0, h = 0;
  const wchar_t* name = nullptr;  // null: no name
  // Zero stands for no role number; accRole then leaves the variant empty unless there is a
  // roleText.
  int roleNumber = 0;
  // When set, it is answered in place of the number.
  const wchar_t* roleText = nullptr;
  // Set on the child, though it is the parent's QueryInterface that fails.
  bool parentHasNoIAccessible = false;
};

struct msaaWorld : world {
  std::vector<level> levels;  // from the object under the point up; the last has no parent
  std::vector<std::pair<int, int32_t>> childIds;  // (level, child id) of every call that takes one
};

msaaWorld& msaaOf(void* p) { return static_cast<msaaWorld&>(*self(p).owner); }

// Location, name and role all pass through here, so each of them leaves a record. A child that is
// no int is recorded as -1, which differs from both ids the tests expect.
const level& levelOf(void* p, const variant& child) {
  msaaWorld& w = msaaOf(p);
  w.childIds.emplace_back(self(p).index, child.asInt().value_or(-1));
  return w.levels[size_t(self(p).index)];
}

// The out pointers come first and the child last, by value; in accName and accRole the child comes
// first.
HRESULT STDMETHODCALLTYPE accLocation(void* p, LONG* l, LONG* t, LONG* wd, LONG* ht, variant child) {
  const level& lv = levelOf(p, child);
  *l = lv.l, *t = lv.t, *wd = lv.w, *ht = lv.h;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE accName(void* p, variant child, BSTR* out) {
  const level& lv = levelOf(p, child);
  *out = lv.name ? SysAllocString(lv.name) : nullptr;
  // S_FALSE is a success code, so the reader passes its FAILED check and has to handle a null
  // string.
  return lv.name ? S_OK : S_FALSE;
}

// A level with neither kind of role answers S_OK with an empty variant.
HRESULT STDMETHODCALLTYPE accRole(void* p, variant child, variant* out) {
  const level& lv = levelOf(p, child);
  *out = {};
  if (lv.roleText) {
    out->tag = variant::kBSTR;
    out->value = reinterpret_cast<uint64_t>(SysAllocString(lv.roleText));
  } else if (lv.roleNumber) {
    *out = variant::ofInt(lv.roleNumber);
  }
  return S_OK;
}

// Declared early because the tables form a circle: a dispatch object makes accessible objects, and
// their accParent makes dispatch objects.
const slotTable& accSlots();

// Stands for the parent itself, under the same index. Such an object is made only for a parent, so
// the index is at least 1 and the level below it exists.
HRESULT STDMETHODCALLTYPE dispatchQuery(void* p, const GUID* iid, void** out) {
  msaaWorld& w = msaaOf(p);
  const int parent = self(p).index;
  *out = nullptr;
  if (!IsEqualGUID(*iid, kIIDIAccessible) || w.levels[size_t(parent - 1)].parentHasNoIAccessible)
    return E_NOINTERFACE;
  *out = w.make(accSlots(), parent);
  return S_OK;
}

const slotTable kDispatchSlots = fillSlots({{slot::kQueryInterface, fn(dispatchQuery)}, {slot::kRelease, fn(release)}});

// With four levels, object 3 asks for index 4 and gets null with S_FALSE, the top of the chain.
HRESULT STDMETHODCALLTYPE accParent(void* p, void** out) {
  msaaWorld& w = msaaOf(p);
  const int next = self(p).index + 1;
  *out = next < int(w.levels.size()) ? w.make(kDispatchSlots, next) : nullptr;
  return *out ? S_OK : S_FALSE;
}

const slotTable& accSlots() {
  static const slotTable t = fillSlots({{slot::kRelease, fn(release)},
                                        {slot::kAccParent, fn(accParent)},
                                        {slot::kAccName, fn(accName)},
                                        {slot::kAccRole, fn(accRole)},
                                        {slot::kAccLocation, fn(accLocation)}});
  return t;
}

// An int variant owns no memory, so it needs no clear. The handle 0x1234 is made up and only has
// to come back in every entry.
std::vector<Raw> askMSAA(msaaWorld& w, int32_t childId) {
  return msaaChain(comRef(w.make(accSlots(), 0)), variant::ofInt(childId), 0x1234, kMaxChain);
}

TEST(MSAABackEnd, WalksUpWithTheChildIdFirstAndItselfAfterwards) {
  msaaWorld w;
  w.levels = {
      {10, 20, 30, 40, L"确定", 43, nullptr},
      {0, 0, 300, 200, L"", 0, L"自定义角色"},   // role as text
      {0, 0, 0, 0, L"窗口", 64, nullptr},        // no rectangle, role beyond the table
      {0, 0, 800, 600, nullptr, 10, nullptr},
  };
  // A child id of 7 belongs to the first object alone; the parents must be asked about themselves,
  // with id 0.
  const auto raws = askMSAA(w, 7);
  ASSERT_EQ(raws.size(), 4u);
  // Entry 1 has a text role, so its number stays 0. Entry 2 has no usable rectangle and a number
  // without a known name, which becomes "role64".
  const Raw want[] = {
      {{10, 20, 30, 40}, "确定", 43, 0x1234, true, "button"},
      {{0, 0, 300, 200}, "", 0, 0x1234, true, "自定义角色"},
      {{}, "窗口", 64, 0x1234, true, "role64"},
      {{0, 0, 800, 600}, "", 10, 0x1234, true, "client"},
  };
  for (size_t i = 0; i < raws.size(); ++i) {
    EXPECT_EQ(raws[i].Rect, want[i].Rect) << i;
    EXPECT_EQ(raws[i].Name, want[i].Name) << i;
    EXPECT_EQ(raws[i].ControlTypeID, want[i].ControlTypeID) << i;
    EXPECT_EQ(raws[i].RoleName, want[i].RoleName) << i;
    EXPECT_EQ(raws[i].HWND, want[i].HWND) << i;
    EXPECT_TRUE(raws[i].FromMSAA) << i;
  }
  // The records cover three calls per level, so one wrong id in any of them is found.
  for (auto [lvl, id] : w.childIds) EXPECT_EQ(id, lvl == 0 ? 7 : 0) << "level " << lvl;
  w.expectAllReleased();
}

// Covers what ends the walk. An object with no name, no valid rectangle and no role number is left
// out along with everything above it, as the first case shows: its usable third level is never
// reached.
TEST(MSAABackEnd, StopsAtAnObjectWithNothingToShowOrAtAParentWithoutIAccessible) {
  struct Case {
    const char* name;
    std::vector<level> levels;
    size_t want;
  } cases[] = {
      {"nameless, no rectangle, no role",
       {{1, 1, 5, 5, L"a", 43}, {0, 0, 0, 0, nullptr, 0}, {0, 0, 800, 600, L"top", 9}},
       1},
      {"a flat rectangle counts as none", {{1, 1, 5, 5, L"a", 43}, {0, 0, 100, 0, L"", 0}}, 1},
      {"a role given only as text is no number: nothing else, it stops", {{0, 0, 0, 0, nullptr, 0, L"x"}}, 0},
      {"a named object stays", {{0, 0, 0, 0, L"名", 0}}, 1},
      {"a negative rectangle is normalised and kept", {{10, 10, -5, -5, nullptr, 0}}, 1},
      {"a parent without IAccessible ends the walk",
       {{1, 1, 5, 5, L"a", 10, nullptr, true}, {0, 0, 800, 600, L"top", 9}},
       1},
  };
  for (const Case& c : cases) {
    msaaWorld w;
    w.levels = c.levels;
    // The case text is the only hint to which row failed, as all rows share this line.
    EXPECT_EQ(askMSAA(w, 0).size(), c.want) << c.name;
    w.expectAllReleased();
  }
}

TEST(MSAABackEnd, ReadsAtMostSixteenObjects) {
  msaaWorld w;
  // Every level has a name, a rectangle and a role, so only the limit can stop the walk.
  for (int i = 0; i < 20; ++i) w.levels.push_back({0, 0, 10 + i, 10 + i, L"n", 10});
  EXPECT_EQ(askMSAA(w, 0).size(), 16u);
  // The walk fetches the parent of the sixteenth object before the loop ends, and that unread one
  // must be released too.
  w.expectAllReleased();
}

// ---- Plumbing.

TEST(ComCall, AnswersEPointerForANullObjectVtableOrSlot) {
  // Serves as an object whose vtable pointer is null, while the empty table below gives a valid
  // vtable with a null slot.
  void* const noVtbl = nullptr;
  const slotTable empty = fillSlots({});
  const void* const emptyVtbl = empty.data();
  EXPECT_EQ(comCall(nullptr, 2), E_POINTER);
  EXPECT_EQ(comCall(const_cast<void**>(&noVtbl), 2), E_POINTER);
  EXPECT_EQ(comCall(const_cast<const void**>(&emptyVtbl), 2), E_POINTER);
  // Without the unsigned casts, the sign of -1 would fill the high half and destroy y.
  EXPECT_EQ(packPoint(-1, 2), 0x0000'0002'FFFF'FFFFull);
}

TEST(ComInit, KeepsAThreadsMultithreadedApartment) {
  // An apartment belongs to its thread, so a fresh one keeps the test runner's thread out of it.
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { ASSERT_TRUE(comInit()); }
    // Had the scope uninitialised COM, this would be a first initialisation and answer S_OK.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE) << "the apartment was left alone";
    // Two successful initialisations, S_FALSE included, need two calls.
    CoUninitialize();
    CoUninitialize();
  }).join();
}

TEST(ComInit, UninitialisesWhatItInitialised) {
  std::thread([] {
    { ASSERT_TRUE(comInit()); }
    // A leftover single-threaded apartment would make this answer RPC_E_CHANGED_MODE.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "the apartment was left";
    CoUninitialize();
  }).join();
}

TEST(Variant, ReadsStringsIntsAndOneToSixtyFourDoubles) {
  variant s;
  s.tag = variant::kBSTR;
  // The emoji takes two UTF-16 units, so the text is four units long and tests surrogate pairs.
  s.value = reinterpret_cast<uint64_t>(SysAllocString(L"名字😀"));
  EXPECT_EQ(s.asString(), "名字😀");
  EXPECT_FALSE(s.asInt());
  s.clear();
  EXPECT_EQ(s.tag, 0);
  EXPECT_EQ(s.value, 0u);
  EXPECT_FALSE(s.asString());

  // The value is stored as 0xFFFFFFFD in the low half and must come back negative.
  EXPECT_EQ(variant::ofInt(-3).asInt(), -3);
  EXPECT_EQ(bstrToString(nullptr), "");

  struct Case {
    LONG lower;
    ULONG count;
    // A lower bound of 5 with 4 elements shows that the count comes from both bounds. 64 and 65
    // sit on either side of the limit, and zero elements is refused.
    bool ok;
  } cases[] = {{0, 1, true}, {0, 4, true}, {5, 4, true}, {0, 64, true}, {0, 65, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_R8, c.lower, c.count);
    ASSERT_TRUE(a);
    double* d = nullptr;
    SafeArrayAccessData(a, reinterpret_cast<void**>(&d));
    // The last element is count - 0.5, for example 63.5 of 64, so the check on back() proves the
    // copy reached the end.
    for (ULONG i = 0; i < c.count; ++i) d[i] = i + 0.5;
    SafeArrayUnaccessData(a);
    const auto got = safeArrayDoubles(a);
    EXPECT_EQ(got.has_value(), c.ok) << c.lower << "+" << c.count;
    if (got && c.ok) {
      EXPECT_EQ(got->size(), c.count);
      EXPECT_EQ(got->back(), c.count - 0.5);
    }
    SafeArrayDestroy(a);
  }
  EXPECT_FALSE(safeArrayDoubles(nullptr));
}

TEST(Addr, NamesTheMissingExport) {
  auto got = addr(L"user32.dll", "NoSuchFunction");
  ASSERT_FALSE(got);
  // Only the start is compared, since the rest is the system's own error text.
  EXPECT_EQ(got.error().message.rfind("找不到导出 NoSuchFunction：", 0), 0u) << got.error().message;
  EXPECT_TRUE(addr(L"oleacc.dll", "AccessibleObjectFromPoint"));
}

}  // namespace
}  // namespace shotwinuia
