/*
 * These tests cover SetWindowIcon against real hidden windows and then inspect the icon resources
 * of the built program. The window tests create titled and untitled windows, call the function and
 * ask each window which icons it now holds. They rely on no other titled top-level window of the
 * process being open, so each test destroys its own at the end. The last test maps the executable
 * as data and checks its icon group entry by entry.
 */
#include "cmd/desktop/win32/windowicon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pkg/testkit/win32/window.h"

namespace {

using desktop::win32::SetWindowIcon;

// Hidden top-level windows of this test, destroyed at its end; the newest is first in the
// system's order.
class Windows {
 public:
  ~Windows() {
    for (HWND h : made_) DestroyWindow(h);
  }
  HWND Make(const wchar_t* title) {
    HWND h = CreateWindowExW(0, testkit::win32::WindowClass(kClass), title, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    // EnumWindows goes from the top of the stacking order down, so raising each new window makes
    // it the first one met. Activation is left out because only the order matters.
    if (h) SetWindowPos(h, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    made_.push_back(h);
    return h;
  }

 private:
  static constexpr const wchar_t* kClass = L"ZumWindowIconTest";
  std::vector<HWND> made_;
};

HICON iconOf(HWND h, WPARAM which) { return reinterpret_cast<HICON>(SendMessageW(h, WM_GETICON, which, 0)); }

// Width and height of an icon's colour bitmap.
std::pair<int, int> sideOf(HICON icon) {
  // A null icon or a failed query gives 0 by 0, which matches no system size. A monochrome icon
  // has only a mask bitmap, with its two halves stacked, hence the halved height. GetIconInfo
  // hands out bitmap copies that the caller must delete; afterwards the colour handle is only
  // compared with null.
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {0, 0};
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return {bm.bmWidth, info.hbmColor ? bm.bmHeight : bm.bmHeight / 2};
}

TEST(SetWindowIcon, GivesTheFirstTitledWindowBothIconsAtTheSystemSizes) {
  Windows w;
  HWND titled = w.Make(L"Corvane 本机连接");
  HWND untitled = w.Make(L"");  // above the titled one
  ASSERT_TRUE(titled && untitled);

  // The search meets the untitled window first and must pass over it. The module is the test
  // executable itself, so it has to carry an icon group with id 1.
  const auto set = SetWindowIcon(GetModuleHandleW(nullptr));
  EXPECT_EQ(set.window, titled);
  ASSERT_NE(set.big_icon, nullptr);
  ASSERT_NE(set.small_icon, nullptr);
  EXPECT_EQ(iconOf(titled, ICON_BIG), set.big_icon);
  EXPECT_EQ(iconOf(titled, ICON_SMALL), set.small_icon);
  EXPECT_EQ(sideOf(set.big_icon), std::pair(GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON)));
  EXPECT_EQ(sideOf(set.small_icon), std::pair(GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON)));
  EXPECT_EQ(iconOf(untitled, ICON_BIG), nullptr);
  EXPECT_EQ(iconOf(untitled, ICON_SMALL), nullptr);
}

// The thread's IME window ("Default IME") has a title but is the system's.
TEST(SetWindowIcon, ChangesNothingWithoutATitledWindow) {
  Windows w;
  HWND untitled = w.Make(L"");
  ASSERT_TRUE(untitled);
  const auto set = SetWindowIcon(GetModuleHandleW(nullptr));
  EXPECT_EQ(set.window, nullptr);
  EXPECT_EQ(set.big_icon, nullptr);
  EXPECT_EQ(set.small_icon, nullptr);
  EXPECT_EQ(iconOf(untitled, ICON_BIG), nullptr);
  EXPECT_EQ(iconOf(untitled, ICON_SMALL), nullptr);
}

TEST(SetWindowIcon, SkipsTheIconsOfAModuleWithoutTheGroup) {
  HMODULE module = GetModuleHandleW(L"kernel32.dll");
  ASSERT_NE(module, nullptr);
  // Pins the precondition: with such a group in the module the loads would succeed and the test
  // would prove nothing.
  ASSERT_EQ(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  Windows w;
  HWND titled = w.Make(L"Corvane 本机连接");
  ASSERT_TRUE(titled);
  const auto set = SetWindowIcon(module);
  // The window is still reported, because it is found before any icon is loaded.
  EXPECT_EQ(set.window, titled);
  EXPECT_EQ(set.big_icon, nullptr);
  EXPECT_EQ(set.small_icon, nullptr);
  EXPECT_EQ(iconOf(titled, ICON_BIG), nullptr);
  EXPECT_EQ(iconOf(titled, ICON_SMALL), nullptr);
}

#pragma pack(push, 2)
// One entry of an icon group resource. Packed to 2 bytes it takes 4 + 4 + 4 + 2 = 14 bytes;
// default alignment would pad it to 16, and both the size check and the stepping through entries
// would go wrong.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// The shipped program beside this test carries one icon group, id 1, of seven 32-bit bitmaps.
TEST(ProgramIcon, IsOneGroupOfSevenSizes) {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring path(self, n);
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"zum-desktop.exe";
  // Mapped for its resources only, so none of the program's code runs.
  HMODULE exe = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr) << GetLastError();

  std::vector<ULONG_PTR> groups;
  EnumResourceNamesW(exe, RT_GROUP_ICON, [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
    // An integer resource id travels in the pointer value itself, so the cast yields 1. A named
    // group would show up as some address and fail the comparison.
    reinterpret_cast<std::vector<ULONG_PTR>*>(out)->push_back(reinterpret_cast<ULONG_PTR>(name));
    return TRUE;
  }, reinterpret_cast<LONG_PTR>(&groups));
  EXPECT_EQ(groups, std::vector<ULONG_PTR>{1});

  HRSRC res = FindResourceW(exe, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(res, nullptr);
  // The group starts with three words: reserved, type and count. The entries follow at byte 6, so
  // seven of them make 6 + 7 × 14 = 104 bytes.
  const auto* dir = static_cast<const WORD*>(LockResource(LoadResource(exe, res)));
  ASSERT_NE(dir, nullptr);
  ASSERT_GE(SizeofResource(exe, res), 6u);
  EXPECT_EQ(dir[0], 0);
  EXPECT_EQ(dir[1], 1);  // icons
  const WORD count = dir[2];
  ASSERT_EQ(SizeofResource(exe, res), 6u + count * sizeof(GroupEntry));
  const auto* entries = reinterpret_cast<const GroupEntry*>(dir + 3);
  std::vector<int> sides;
  for (WORD i = 0; i < count; ++i) {
    const GroupEntry& e = entries[i];
    // A byte cannot hold 256, so the format stores that side as 0.
    const int side = e.width ? e.width : 256;
    sides.push_back(side);
    SCOPED_TRACE(side);
    EXPECT_EQ(e.height ? e.height : 256, side);
    EXPECT_EQ(e.bits, 32);
    // Each image is a bitmap (not a PNG) of its size with its mask.
    HRSRC img = FindResourceW(exe, MAKEINTRESOURCEW(e.id), RT_ICON);
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(SizeofResource(exe, img), e.bytes);
    ASSERT_GE(e.bytes, sizeof(BITMAPINFOHEADER));
    const auto* h = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(exe, img)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(h->biWidth, side);
    // The bitmap header counts the colour rows and the mask rows together: a side of 32 gives 64.
    EXPECT_EQ(h->biHeight, 2 * side);
    EXPECT_EQ(h->biBitCount, 32);
  }
  // Sorted because the order of entries in the group is not part of the check.
  std::sort(sides.begin(), sides.end());
  EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
  FreeLibrary(exe);
}

}  // namespace
