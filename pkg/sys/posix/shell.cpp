/*
 * Finds programs on PATH and starts them detached to show a URL, and prints messages to stderr. An
 * app window goes to the first Chromium found; without one, the URL goes to xdg-open.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pkg/sys/detached.h"
#include "pkg/sys/shell.h"

namespace sys {

namespace {

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
  // The <= gives a trailing empty entry its turn: "/bin:" has size 5, start becomes 5 after the
  // colon, and one more round looks in ".".
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(start, colon - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    start = colon + 1;
  }
  return {};
}

}  // namespace

zum::Status OpenURL(const std::string& url) {
  std::string opener = onPath("xdg-open");
  if (opener.empty()) return zum::Fail("xdg-open not found");
  return StartDetached({opener, url});
}

zum::Status OpenAppWindow(const std::string& url, WindowSize size) {
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string browser = onPath(name);
    if (browser.empty()) continue;
    std::vector<std::string> argv{browser};
    for (auto& a : AppWindowArgs(url, size)) argv.push_back(std::move(a));
    // The first browser found decides the result: if it fails to start, neither the next name nor
    // OpenURL is tried.
    return StartDetached(argv);
  }
  return OpenURL(url);
}

zum::Status ShowMessage(const std::string& title, const std::string& text, BoxKind, const std::string& button) {
  // A C string ends at its first NUL, so the output would be cut there.
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos || button.find('\0') != std::string::npos)
    return zum::Fail("message box text holds a NUL");
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  return zum::Ok();
}

}  // namespace sys
