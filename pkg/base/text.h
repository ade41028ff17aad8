#pragma once
// Text helpers shared by every module, so that messages render their values alike.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// "%q": the text in double quotes with backslash escapes for quotes, backslashes and
// unprintable characters; invalid UTF-8 bytes become \xNN.
std::string Quote(std::string_view s);

// "%+q": like Quote, but ASCII only: every character beyond it becomes \uXXXX (\UXXXXXXXX
// beyond the 16-bit range), hex digits in lower case.
std::string QuoteASCII(std::string_view s);

// "%v" of a JSON number: the shortest form that reads back the same (0, 1534, 1.2e+06).
std::string FormatNumber(double v);

// A duration written like 1s, 32s, 1m30s, 250ms, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// At most max_bytes of s, never cutting a UTF-8 character in two.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Removes surrounding ASCII and Unicode white space.
std::string_view Trim(std::string_view s);

std::string ToLowerASCII(std::string_view s);

// Decodes one UTF-8 character at s[i]; returns the code point and its length, or
// (0xFFFD, 1) for an invalid byte.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s, size_t i);
void AppendUTF8(std::string& out, char32_t c);

bool ValidUTF8(std::string_view s);

// Text for HTML content or a quoted attribute: & < > " ' become character references.
std::string EscapeHTML(std::string_view s);

}  // namespace text
