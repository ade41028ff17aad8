/*
 * Matches a name against a glob by cutting the pattern at its free stars and fitting the pieces
 * from left to right. GlobMatch takes one piece at a time from scanChunk and has matchChunk try it
 * at the front of the remaining name, or, after a star, at later offsets up to the next slash. A
 * fitting piece hands back the unmatched tail, which is the name for the next piece. Pieces and
 * tails are views into the caller's strings, so nothing is copied.
 */
#include "pkg/fsserver/glob.h"

#include "pkg/base/text.h"

namespace fsserver {

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk, rest;
};

Chunk scanChunk(std::string_view p) {
  Chunk c;
  while (!p.empty() && p[0] == '*') {
    p.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < p.size(); i++) {
    char ch = p[i];
    if (ch == '\\') {
      // Steps over the escaped character, so "\*" does not end the chunk; a lone trailing
      // backslash stays in it for matchChunk to reject.
      if (i + 1 < p.size()) i++;
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = p.substr(0, i);
  c.rest = p.substr(i);
  return c;
}

char32_t decode(std::string_view& s) {
  auto [c, n] = text::DecodeUTF8(s, 0);
  s.remove_prefix(n);
  return c;
}

// One character of a class, with its escape; false on a malformed class.
bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  auto [c, n] = text::DecodeUTF8(chunk, 0);
  // The width tells an undecodable byte from a real U+FFFD, which takes three bytes in UTF-8.
  if (c == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) return false;
  r = c;
  chunk.remove_prefix(n);
  // An empty rest means the closing bracket is missing; success therefore also promises matchChunk
  // a chunk[0] to look at.
  return !chunk.empty();
}

// Matches chunk at the start of s: the rest of s on a match; the whole chunk is checked for
// syntax even after a mismatch.
zum::Result<bool> matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // From here on failed also means that s must not be read, since it may be empty.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) r = decode(s);
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // A "]" closes the class only after one item; in "[]a]" it reaches getEsc, which refuses
          // it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, lo)) return std::unexpected(kErrBadPattern);
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) return std::unexpected(kErrBadPattern);
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          decode(s);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return std::unexpected(kErrBadPattern);
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

}  // namespace

zum::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t;
    auto ok = matchChunk(c.chunk, name, t);
    if (!ok) return ok;
    // The last chunk must use up the name: "*x" on "xxx" fits at once but leaves "xx", so the star
    // loop moves on until the tail is empty.
    if (*ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        auto m = matchChunk(c.chunk, name.substr(i + 1), t);
        if (!m) return m;
        if (*m) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder.
    while (!pattern.empty()) {
      Chunk r = scanChunk(pattern);
      pattern = r.rest;
      std::string_view ignore;
      if (auto m = matchChunk(r.chunk, "", ignore); !m) return m;
    }
    return false;
  }
  // A last chunk leaves name empty, so this is false only when the pattern was empty from the
  // start and the name was not.
  return name.empty();
}

}  // namespace fsserver
