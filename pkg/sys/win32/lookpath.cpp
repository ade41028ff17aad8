/*
 * Finds the file that a program name stands for, by PATH and PATHEXT. LookPath reads both
 * variables anew when it needs them. A name with a colon or a slash is tried only where it points,
 * any other in each PATH folder in order, and the first hit decides. findExecutable does the
 * trying in both cases.
 */
#include "pkg/sys/lookpath.h"

#include <windows.h>

#include <vector>

#include "pkg/base/text.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace sys {

namespace {

constexpr const char* kNotFound = "executable file not found in %PATH%";

bool isFile(const std::string& p) {
  auto st = Stat(p);
  return st && !st->IsDir();
}

std::vector<std::string> pathExts() {
  std::string x = Getenv("PATHEXT");
  if (x.empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = x.find(';', start);
    std::string e = text::ToLowerASCII(x.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!e.empty()) {
      // PATHEXT may say EXE as well as .EXE; both become .exe.
      if (e[0] != '.') e.insert(0, ".");
      out.push_back(e);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool hasExt(const std::string& file) {
  size_t dot = file.rfind('.');
  // A dot in a folder name is no extension: in a.b\c the dot is at 1 and the separator at 3, so
  // the answer is false.
  size_t sep = file.find_last_of(":\\/");
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

// The file as it is when it has an extension, then with each of PATHEXT's.
std::optional<std::string> findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  // A PATHEXT of nothing but semicolons leaves no extensions; the name is then tried just as
  // given.
  if (exts.empty()) {
    if (isFile(file)) return file;
    return std::nullopt;
  }
  if (hasExt(file) && isFile(file)) return file;
  for (const auto& e : exts) {
    if (isFile(file + e)) return file + e;
  }
  return std::nullopt;
}

// PATH's folders; a folder may be quoted to hold ';'.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      // The quotes themselves are dropped: "C:\a;b";C:\c gives C:\a;b and C:\c.
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

zum::Error lookError(std::string_view name, std::string_view why, const std::string& kind = {}) {
  return zum::Error{"exec: " + text::Quote(name) + ": " + std::string(why), kind};
}

}  // namespace

zum::Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  auto exts = pathExts();
  if (file.find_first_of(":\\/") != std::string::npos) {
    if (auto f = findExecutable(file, exts)) return *f;
    return std::unexpected(lookError(name, kNotFound, kErrNotFound.kind));
  }
  if (!file.empty()) {
    for (const auto& dir : splitList(Getenv("PATH"))) {
      if (dir.empty()) continue;
      if (auto f = findExecutable(path::Join(dir, file), exts)) {
        // A program picked up through a relative PATH entry would depend on the current folder.
        if (!path::IsAbs(*f)) {
          // Ends the search even if a later folder holds the program too. It has no kind, so
          // callers can tell it from not found.
          return std::unexpected(lookError(name, "cannot run executable found relative to current directory"));
        }
        return *f;
      }
    }
  }
  return std::unexpected(lookError(name, kNotFound, kErrNotFound.kind));
}

}  // namespace sys
