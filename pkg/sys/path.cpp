/*
 * Works on paths purely as text, for the Windows or POSIX flavor passed in, without touching the
 * file system. On Windows a path is first split into a volume (drive, UNC share or device prefix)
 * and the rest, and the functions mostly work on the rest. Clean produces the normal form that
 * Join, Dir and Rel build on. Rel then compares two cleaned paths element by element, ignoring
 * case on Windows.
 */
#include "pkg/sys/path.h"

#include "pkg/base/text.h"

namespace sys::path {

namespace {

bool isWin(Flavor f) { return f == Flavor::Windows; }

// Ignores ASCII case and treats both slashes as equal, so "//./unc" matches the prefix "\\.\UNC".
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char a = s[i], b = prefix[i];
    if (a == '/') a = '\\';
    if (b == '/') b = '\\';
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

// Length of the "\\host\share" part that starts after prefixLen bytes.
size_t uncLen(std::string_view p, size_t prefixLen) {
  int count = 0;
  for (size_t i = prefixLen; i < p.size(); i++) {
    if (IsSeparator(p[i], Flavor::Windows)) {
      // The separator after the share ends the volume: "\\host\share\x" with prefixLen 2 has
      // separators at 6 and 12, so 12 is returned. With fewer than two, the whole path is the
      // volume.
      if (++count == 2) return i;
    }
  }
  return p.size();
}

size_t volumeNameLen(std::string_view p, Flavor f) {
  if (!isWin(f)) return 0;
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  // Only the colon is tested, not that a letter stands before it.
  if (p.size() >= 2 && p[1] == ':') return 2;
  if (p.empty() || !slash(p[0])) return 0;
  // Must come before the "\\." test, which would match as well and end the volume after "UNC". The
  // 8 skips "\\.\UNC\", so host and share are counted from there.
  if (hasPrefixFold(p, "\\\\.\\UNC")) return uncLen(p, 8);
  if (hasPrefixFold(p, "\\\\.") || hasPrefixFold(p, "\\\\?") || hasPrefixFold(p, "\\??")) {
    // A device path: the element after the prefix belongs to the volume.
    if (p.size() == 3) return 3;
    // For "\\?\C:\x" the rest is "C:\x"; its separator at 2 gives length 6, the volume "\\?\C:".
    std::string_view rest = p.substr(std::min<size_t>(4, p.size()));
    for (size_t i = 0; i < rest.size(); i++) {
      if (slash(rest[i])) return 4 + i;
    }
    return p.size();
  }
  if (p.size() >= 2 && slash(p[1])) return uncLen(p, 2);
  return 0;
}

// Simple case folding for the comparison of Windows names: ASCII and the common
// alphabets; anything else compares exactly, which errs on the side of "different".
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  // 0xD7 is the multiplication sign; adding 32 would make it equal to the division sign.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Here capitals are even and their small letters follow at the next odd number, so 0x100 and
  // 0x101 both give 0x101. 0x130 is left out because it would fold to the dotless i.
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  return c;
}

// Each side advances by its own byte count, since a letter and its other case may differ in UTF-8
// length. Both must end together, so a prefix is not equal.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = text::DecodeUTF8(a, i);
    auto [cb, nb] = text::DecodeUTF8(b, j);
    if (ca == 0xFFFD || cb == 0xFFFD) {
      // Invalid bytes compare as bytes.
      if (na != nb || a.substr(i, na) != b.substr(j, nb)) return false;
    } else if (foldRune(ca) != foldRune(cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

char Separator(Flavor f) { return isWin(f) ? '\\' : '/'; }

bool IsSeparator(char c, Flavor f) { return c == '/' || (isWin(f) && c == '\\'); }

char ListSeparator(Flavor f) { return isWin(f) ? ';' : ':'; }

std::string_view VolumeName(std::string_view p, Flavor f) { return p.substr(0, volumeNameLen(p, f)); }

std::string FromSlash(std::string_view p, Flavor f) {
  std::string out(p);
  if (isWin(f)) {
    for (char& c : out)
      if (c == '/') c = '\\';
  }
  return out;
}

// On POSIX a backslash is an ordinary name character and stays.
std::string ToSlash(std::string_view p, Flavor f) {
  std::string out(p);
  if (isWin(f)) {
    for (char& c : out)
      if (c == '\\') c = '/';
  }
  return out;
}

// Builds the result in one pass over the part after the volume. dotdot marks the length of output
// that a later ".." may not remove: the root, or leading ".." elements. For "a/../../b", "a" is
// written and removed, the second ".." is kept and moves dotdot to 2, and the result is "../b".
std::string Clean(std::string_view original, Flavor f) {
  const char sep = Separator(f);
  size_t volLen = volumeNameLen(original, f);
  std::string_view vol = original.substr(0, volLen);
  std::string_view p = original.substr(volLen);
  if (p.empty()) {
    if (volLen > 1 && IsSeparator(original[0], f) && IsSeparator(original[1], f)) {
      return FromSlash(original, f);  // a UNC volume alone
    }
    // An empty path becomes ".", and "C:" becomes "C:.", the current folder of that drive.
    return std::string(original) + ".";
  }
  const bool rooted = IsSeparator(p[0], f);
  const size_t n = p.size();
  std::string out;
  out.reserve(n + 1);
  // Whether the output ever differed from the input byte for byte (see below).
  bool diverged = false;
  auto put = [&](char c) {
    if (out.size() >= n || p[out.size()] != c) diverged = true;
    out.push_back(c);
  };
  size_t r = 0, dotdot = 0;
  if (rooted) {
    put(sep);
    // Starting both at 1 protects the root: "/../a" gives "/a".
    r = dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(p[r], f)) {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || IsSeparator(p[r + 1], f))) {
      r++;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || IsSeparator(p[r + 2], f))) {
      // The branch above already took a "." at the end of the path, so the p[r + 1] tested here is
      // inside p.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with the separator before it: "a/b" becomes "a".
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w], f)) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) put(sep);
        put('.');
        put('.');
        dotdot = out.size();
      }
    } else {
      // Separators are written only ahead of an element, which drops repeated and trailing ones.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) put(sep);
      for (; r < n && !IsSeparator(p[r], f); r++) put(p[r]);
    }
  }
  if (out.empty()) {
    put('.');
  }
  if (isWin(f) && volLen == 0 && diverged) {
    // Cleaning must not turn a relative path into a drive ("a/../c:" into "c:") or into a
    // device path ("\a\..\??\c:\x" into "\??\c:\x").
    size_t end = 0;
    while (end < out.size() && !IsSeparator(out[end], f)) end++;
    if (out.substr(0, end).find(':') != std::string::npos) {
      out.insert(0, ".\\");
    } else if (out.size() >= 3 && IsSeparator(out[0], f) && out[1] == '?' && out[2] == '?') {
      out.insert(0, "\\.");
    }
  }
  // The volume was copied as given, so its slashes are converted here: "//host/share/x" gives
  // "\\host\share\x".
  return FromSlash(std::string(vol) + out, f);
}

std::string Join(std::initializer_list<std::string_view> parts, Flavor f) {
  std::string b;
  char last = 0;
  for (std::string_view e : parts) {
    if (!isWin(f)) {
      if (e.empty()) continue;
      if (!b.empty()) b.push_back('/');
      b += e;
      continue;
    }
    if (b.empty()) {
      // The first non-empty element goes in unchanged.
    } else if (IsSeparator(last, f)) {
      // Strip leading separators so that plain elements never form a UNC path.
      while (!e.empty() && IsSeparator(e[0], f)) e.remove_prefix(1);
      if (b.size() == 1 && hasPrefixFold(e, "??")) b += ".\\";
    } else if (last == ':') {
      // "C:" + "a" stays relative to the drive's current folder.
    } else {
      b.push_back('\\');
      // Recorded even when e is empty, so that the next element does not add a second separator.
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  // With nothing but empty parts the result is empty, not the "." that Clean would return.
  if (b.empty()) return {};
  return Clean(b, f);
}

bool IsAbs(std::string_view p, Flavor f) {
  if (!isWin(f)) return !p.empty() && p[0] == '/';
  size_t l = volumeNameLen(p, f);
  // A Windows path without a volume, such as "\a", depends on the current drive and is not
  // absolute.
  if (l == 0) return false;
  // UNC and device volumes are absolute by themselves. A volume that is not empty has at least 2
  // bytes, so p[1] exists.
  if (IsSeparator(p[0], f) && IsSeparator(p[1], f)) return true;
  p.remove_prefix(l);
  // "C:\a" passes, while "C:a" is relative to the drive's folder.
  return !p.empty() && IsSeparator(p[0], f);
}

std::string Dir(std::string_view p, Flavor f) {
  std::string_view vol = VolumeName(p, f);
  size_t i = p.size();
  while (i > vol.size() && !IsSeparator(p[i - 1], f)) i--;
  // The slice keeps its last separator, so "/a" yields the root "/"; Clean drops it elsewhere and
  // turns an empty slice into ".".
  std::string dir = Clean(p.substr(vol.size(), i - vol.size()), f);
  if (dir == "." && vol.size() > 2) return std::string(vol);  // UNC
  return std::string(vol) + dir;
}

std::string Base(std::string_view p, Flavor f) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back(), f)) p.remove_suffix(1);
  p.remove_prefix(volumeNameLen(p, f));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1], f)) i--;
  p.remove_prefix(i);
  // Only separators or a volume were given: "/" gives "/" and "C:\" gives "\".
  if (p.empty()) return std::string(1, Separator(f));
  return std::string(p);
}

// The volume and empty elements are left out, but "." and ".." stay: "C:\a\\b" gives "a" and "b".
std::vector<std::string> Split(std::string_view p, Flavor f) {
  std::vector<std::string> out;
  p.remove_prefix(volumeNameLen(p, f));
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && IsSeparator(p[i], f)) i++;
    size_t start = i;
    while (i < p.size() && !IsSeparator(p[i], f)) i++;
    if (i > start) out.emplace_back(p.substr(start, i - start));
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b, Flavor f) { return isWin(f) ? equalFold(a, b) : a == b; }

// Skips the elements both cleaned paths share, climbs once for each base element left, then
// appends the rest of the target. From "/a/b/c" to "/a/d" the shared part is "/a", two base
// elements remain, and the result is "../../d".
zum::Result<std::string> Rel(std::string_view basepath, std::string_view targpath, Flavor f) {
  const char sep = Separator(f);
  auto fail = [&] {
    return zum::Fail("Rel: can't make " + std::string(targpath) + " relative to " + std::string(basepath));
  };
  std::string_view baseVol = VolumeName(basepath, f);
  std::string_view targVol = VolumeName(targpath, f);
  std::string baseClean = Clean(basepath, f);
  std::string targClean = Clean(targpath, f);
  if (SameName(targClean, baseClean, f)) return std::string(".");
  // Clean changes only the slashes inside a volume, so the lengths taken from the raw paths still
  // fit.
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  std::string_view targ = std::string_view(targClean).substr(targVol.size());
  std::string rootSep(1, sep);
  if (base == ".") {
    // The current folder has no element to climb out of; keeping "." would add a false "..".
    base = {};
  } else if (base.empty() && baseVol.size() > 2) {
    base = rootSep;  // a bare UNC volume counts as its root
  }
  bool baseSlashed = !base.empty() && base[0] == sep;
  bool targSlashed = !targ.empty() && targ[0] == sep;
  // A rooted and an unrooted path, or two volumes, have no common start to count from.
  if (baseSlashed != targSlashed || !SameName(baseVol, targVol, f)) return fail();
  size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) bi++;
    while (ti < tl && targ[ti] != sep) ti++;
    if (!SameName(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), f)) break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
    // If only one side is used up, the next round compares an empty element with a real one and
    // breaks there.
    if (b0 >= bl && t0 >= tl) break;
  }
  // Climbing out of ".." would need the name of a folder that the text does not give.
  if (base.substr(b0, bi - b0) == "..") return fail();
  if (b0 != bl) {
    // Base elements left: go up before going down.
    std::string out = "..";
    // The first ".." stands for the first element left, and each separator after it adds one more.
    for (size_t i = b0; i < bl; i++) {
      if (base[i] == sep) {
        out.push_back(sep);
        out += "..";
      }
    }
    if (t0 != tl) {
      out.push_back(sep);
      out += targ.substr(t0);
    }
    return out;
  }
  // Reached when a bare UNC volume, taken as its root above, meets the same share written with a
  // trailing separator.
  if (t0 == tl) return std::string(".");
  return std::string(targ.substr(t0));
}

}  // namespace sys::path
