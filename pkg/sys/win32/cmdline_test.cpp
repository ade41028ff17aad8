/*
 * Checks the command line splitter and wiper against CommandLineToArgvW, whose parse is taken as
 * the right answer. One table of awkward lines feeds two of the tests: the first compares the
 * split argument by argument, the second wipes a copy and parses it again, so that links must come
 * back as x and the other arguments with text and position unchanged.
 */
#include "pkg/sys/win32/cmdline.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gtest/gtest.h>

#include "pkg/sys/win32/wide.h"

namespace {

using sys::win32::SplitCommandLine;
using sys::win32::WipeCommandLine;

// The system's own split of a command line.
std::vector<std::wstring> systemSplit(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  // The argument array and its strings are one block, so this single call frees both, after the
  // loop has copied the text.
  LocalFree(argv);
  return out;
}

const wchar_t* const kLines[] = {
    L"C:\\zum-desktop.exe zum://connect?base=h&code=c",
    L"\"C:\\Program Files\\zum\\zum-desktop.exe\" \"zum://connect?base=h&code=c\" --autostart",
    L"zum-desktop.exe  --autostart\t\"zum://connect?code=a b\"  ",
    L"zum-desktop.exe zum://x\\\"y \"zum://a\\\\\" z",
    L"zum-desktop.exe a\\\\\\\"b \"c\"\"d\" \"e\"\"\"f\" g\"\"\"\"h\"",
    L"zum-desktop.exe \"\" zum://\"q\"\"\" \"\"\"zum://\"",
    L"\"zum-desktop.exe\"zum://glued \\\\server\\share\\ zum://end\\",
    L"zum-desktop.exe \"zum://code unterminated",
};

TEST(CommandLine, SplitsAsTheSystemDoes) {
  for (const wchar_t* line : kLines) {
    auto args = SplitCommandLine(std::wstring_view(line));
    auto want = systemSplit(line);
    ASSERT_EQ(args.size(), want.size()) << sys::win32::Narrow(line);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(args[i].text, want[i]) << sys::win32::Narrow(line) << " #" << i;
  }
}

TEST(CommandLine, WipedLinksReadAsRunsOfXAndTheRestStays) {
  for (const wchar_t* line : kLines) {
    std::wstring wiped = line;
    WipeCommandLine<wchar_t>(wiped.data(), wiped.size(), L"zum://");
    EXPECT_EQ(wiped.size(), std::wstring_view(line).size());
    for (const auto& a : SplitCommandLine(std::wstring_view(line))) {
      if (!a.text.starts_with(L"zum://")) continue;
      auto place = std::wstring_view(wiped).substr(a.begin, a.end - a.begin);
      EXPECT_EQ(place.find_first_not_of(L"x "), std::wstring_view::npos) << sys::win32::Narrow(wiped);
    }
    auto before = systemSplit(line), after = systemSplit(wiped);
    ASSERT_EQ(after.size(), before.size()) << sys::win32::Narrow(wiped);
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].starts_with(L"zum://")) EXPECT_EQ(after[i], std::wstring(before[i].size(), L'x'));
      else EXPECT_EQ(after[i], before[i]);
    }
  }
}

TEST(CommandLine, AProgramPathWithThePrefixIsWipedToo) {
  std::string line = "\"zum://odd path\" arg";
  WipeCommandLine<char>(line.data(), line.size(), "zum://");
  // The quoted argument spans 16 characters and holds 14, giving 14 x and two spaces; the third
  // space is the original separator.
  EXPECT_EQ(line, "xxxxxxxxxxxxxx   arg");
}

}  // namespace
