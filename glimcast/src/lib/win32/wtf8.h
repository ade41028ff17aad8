#pragma once
// UTF-16 from Windows to UTF-8, keeping an unpaired surrogate as its three-byte form, which
// no UTF-8 check accepts: text that was not valid Unicode can then be refused, not guessed.
#include <string>
#include <string_view>

#include "pkg/base/text.h"

namespace glimcast::win32 {

inline std::string Wtf8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(s[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
      continue;
    }
    text::AppendUTF8(out, c);
  }
  return out;
}

}  // namespace glimcast::win32
