/*
 * Renders values as text for messages and walks UTF-8 input. DecodeUTF8 is the base: validation,
 * quoting and trimming step through their input by the length it returns. A bad byte gives U+FFFD
 * with length 1, while a real U+FFFD in the input has length 3, so callers can tell them apart. No
 * state is kept between calls. CutUTF8 and Trim return views into the caller's text, which must
 * outlive them.
 */
#include "pkg/base/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace text {

// Needs i < s.size(). The lead byte gives the length and the top bits, and each continuation byte
// adds six more: E4 B8 AD goes 0x4, 0x138, 0x4E2D. min is the smallest value that needs this
// length.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A character cut off by the end of the text counts as one bad byte, so a scan moves on by one
  // and looks at the next byte afresh.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below min 0x80), values beyond Unicode and
  // surrogates, which UTF-8 may not carry.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

void AppendUTF8(std::string& out, char32_t c) {
  // Values that have no UTF-8 form are replaced, so what is appended is always well formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = DecodeUTF8(s, i);
    if (c == 0xFFFD && n == 1 && !s.substr(i).starts_with("\xEF\xBF\xBD")) return false;
    i += n;
  }
  return true;
}

namespace {

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
  if (c == 0xAD) return false;               // soft hyphen
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  // Matches the last two code points of every plane, such as 0xFFFE, 0xFFFF and 0x1FFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (c >= 0xF0000) return false;
  return true;
}

std::string quote(std::string_view s, bool asciiOnly) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = DecodeUTF8(s, i);
    if (c == 0xFFFD && n == 1 && !s.substr(i).starts_with("\xEF\xBF\xBD")) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    i += n;
    switch (c) {
      // Each continue here goes on with the for loop, past the printing below; i has already been
      // advanced.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(c) && (!asciiOnly || c < 0x80)) {
      AppendUTF8(out, c);
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return quote(s, false); }

std::string QuoteASCII(std::string_view s) { return quote(s, true); }

std::string FormatNumber(double v) {
  if (v != v) return "NaN";
  if (v == __builtin_inf()) return "+Inf";
  if (v == -__builtin_inf()) return "-Inf";
  // Negative zero compares equal to zero, so only its sign bit tells them apart.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest digits, then the %g rule with precision 6 for the choice of exponent form.
  char sci[64];
  // Scientific form gives digits and exponent separately, and the rest only places the point: 1534
  // arrives as 1.534e+03, giving digits "1534" and exp 3.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  // 999999 has exp 5 and stays plain; 1000000 has exp 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + eb;
  }
  std::string out;
  if (exp < 0) {
    // 0.0001 has exp -4, so three zeros go between the point and the digit.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp + 1) >= digits.size()) {
    // 30 arrives as digit "3" with exp 1, so one zero is added to fill the places before the
    // point.
    out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return sign + out;
}

namespace {
// Writes v/10^prec with trailing zeros (and a bare point) removed.
std::string fracText(uint64_t v, int prec) {
  // fracText(1500, 3) splits "1500" into "1" and "500" and gives 1.5. Short values are padded on
  // the left first, so fracText(5, 3) works on "0005" and gives 0.005.
  std::string whole = std::to_string(v);
  if (prec == 0) return whole;
  while (static_cast<int>(whole.size()) <= prec) whole.insert(0, "0");
  std::string ip = whole.substr(0, whole.size() - prec), fp = whole.substr(whole.size() - prec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  return fp.empty() ? ip : ip + "." + fp;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The smallest int64_t has no positive counterpart, so one is added before negating and given
  // back in unsigned arithmetic.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fracText(u, 3) + "µs";
    else out = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL, frac = u % 1000000000ULL;
    uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
    // Seconds and fraction are joined into one nanosecond count, so 5400.5 s ends in "0.5s" and
    // reads 1h30m0.5s.
    std::string sec = fracText(s * 1000000000ULL + frac, 9) + "s";
    if (h > 0) out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    else if (m > 0) out = std::to_string(m) + "m" + sec;
    else out = sec;
  }
  return neg ? "-" + out : out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s is longer than max_bytes here, so s[end] exists: it is the first byte left out. If it
  // continues a character, that character began earlier and is dropped whole.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that would be split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string_view Trim(std::string_view s) {
  auto space_at_front = [&](size_t& n) {
    if (s.empty()) return false;
    unsigned char b = s[0];
    // The comma sets n and then answers true; n is left unset when the answer is false, so it may
    // be read only after true.
    if (b == ' ' || (b >= '\t' && b <= '\r')) return n = 1, true;
    auto [c, len] = DecodeUTF8(s, 0);
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
        c == 0x202F || c == 0x205F || c == 0x3000)
      return n = len, true;
    return false;
  };
  size_t n;
  while (space_at_front(n)) s.remove_prefix(n);
  while (!s.empty()) {
    unsigned char b = s.back();
    if (b == ' ' || (b >= '\t' && b <= '\r')) {
      s.remove_suffix(1);
      continue;
    }
    // UTF-8 cannot be decoded backwards, so this looks for the lead byte of the last character and
    // decodes forward from there.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = DecodeUTF8(s, start);
    // The decoded character must reach exactly to the end; otherwise stray continuation bytes
    // follow it, and they are not white space.
    if (start + len == s.size() && (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                                    c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)) {
      s.remove_suffix(len);
      continue;
    }
    break;
  }
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  // Goes byte by byte, which is enough because the escaped characters are ASCII. An existing
  // reference is escaped again: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace text
