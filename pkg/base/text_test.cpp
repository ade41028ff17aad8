/*
 * Pins the exact output of the text helpers with tables of inputs and wanted texts, and checks
 * that wrapped errors keep their identity. Inputs are often written as raw bytes, so that invalid
 * or invisible characters can be seen in the source.
 */
#include "pkg/base/text.h"

#include <gtest/gtest.h>

#include "pkg/base/error.h"

using namespace std::chrono_literals;

// The bytes e2 80 8b are the zero width space: valid UTF-8 but invisible, so it is escaped as a
// character, while the lone ff is escaped as a byte.
TEST(Text, Quote) {
  struct {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {"中文 ok", "\"中文 ok\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.in;
}

// The bytes c3 a9 and c2 85 are two characters, U+00E9 and U+0085. Quote would keep the first, but
// here both are escaped. U+1F600 needs the eight-digit form.
TEST(Text, QuoteASCIIEscapesEverythingBeyondASCII) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Notepad", "\"Notepad\""},
      {"无标题 - 记事本", "\"\\u65e0\\u6807\\u9898 - \\u8bb0\\u4e8b\\u672c\""},
      {"（试了 5 个候选）: <nil>", "\"\\uff08\\u8bd5\\u4e86 5 \\u4e2a\\u5019\\u9009\\uff09: <nil>\""},
      {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
      {"\xc3\xa9\xc2\x85", "\"\\u00e9\\u0085\""},
      {"\xf0\x9f\x98\x80", "\"\\U0001f600\""},
      {"bad\xff\x01", "\"bad\\xff\\x01\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(text::QuoteASCII(c.in), c.want) << c.in;
}

// The pairs 999999 and 1.2e6, 0.0001 and 0.00001 lie on either side of the two limits where
// exponent form begins.
TEST(Text, FormatNumber) {
  struct {
    double v;
    const char* want;
  } cases[] = {{0, "0"},          {1534, "1534"},     {1.2e6, "1.2e+06"},   {123456, "123456"},
               {-2.5, "-2.5"},    {0.0001, "0.0001"}, {0.00001, "1e-05"},   {30, "30"},
               {1e21, "1e+21"},   {3.25, "3.25"},     {999999, "999999"},   {123456789, "1.23456789e+08"}};
  for (auto& c : cases) EXPECT_EQ(text::FormatNumber(c.v), c.want) << c.v;
}

TEST(Text, FormatDuration) {
  EXPECT_EQ(text::FormatDuration(1s), "1s");
  EXPECT_EQ(text::FormatDuration(32s), "32s");
  EXPECT_EQ(text::FormatDuration(90s), "1m30s");
  EXPECT_EQ(text::FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(text::FormatDuration(250ms), "250ms");
  EXPECT_EQ(text::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(text::FormatDuration(0s), "0s");
  EXPECT_EQ(text::FormatDuration(2us), "2µs");
  EXPECT_EQ(text::FormatDuration(-3s), "-3s");
}

TEST(Text, CutUTF8NeverSplitsACharacter) {
  // The first of them fills bytes 2 to 4, so limits 3 and 4 fall inside it and give "ab"; limit 5
  // is the first that holds it whole.
  std::string s = "ab中文";  // 中 and 文 are three bytes each
  EXPECT_EQ(text::CutUTF8(s, 100), s);
  EXPECT_EQ(text::CutUTF8(s, 2), "ab");
  EXPECT_EQ(text::CutUTF8(s, 3), "ab");
  EXPECT_EQ(text::CutUTF8(s, 4), "ab");
  EXPECT_EQ(text::CutUTF8(s, 5), "ab中");
  EXPECT_EQ(text::CutUTF8(s, 0), "");
}

TEST(Text, Trim) {
  EXPECT_EQ(text::Trim("  a b \n"), "a b");
  // The leading space is three bytes long and the trailing one two, so both directions must remove
  // whole characters.
  EXPECT_EQ(text::Trim("\u3000名字\u00a0"), "名字");
  EXPECT_EQ(text::Trim(" \t "), "");
}

TEST(Error, WrapKeepsIdentity) {
  zum::Error sentinel{"设备凭证被平台拒绝", "credential"};
  auto wrapped = zum::Wrap(sentinel, sentinel.message + "（4001 bad）");
  EXPECT_TRUE(zum::Is(wrapped, sentinel));
  EXPECT_FALSE(zum::Is(zum::Error{"other", ""}, sentinel));
  // Two plain errors both have an empty kind, and that must not count as the same identity.
  EXPECT_FALSE(zum::Is(zum::Error{"x", ""}, zum::Error{"y", ""}));
}
