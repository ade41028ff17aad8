#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/sys/shell.h"

extern char** environ;

namespace sys {

namespace {

std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string p = path;
  size_t start = 0;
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

// Starts a program detached from our output and descriptors; a thread reaps it.
zum::Status spawn(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return zum::Fail("start " + path + ": " + std::strerror(rc));
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return zum::Ok();
}

}  // namespace

zum::Status OpenURL(const std::string& url) {
  std::string opener = onPath("xdg-open");
  if (opener.empty()) return zum::Fail("xdg-open not found");
  return spawn(opener, {url});
}

zum::Status OpenAppWindow(const std::string& url) {
  for (const char* name : {"chromium", "chromium-browser"}) {
    std::string browser = onPath(name);
    if (!browser.empty()) return spawn(browser, {"--app=" + url});
  }
  return OpenURL(url);
}

zum::Status ShowMessage(const std::string& title, const std::string& text, BoxKind) {
  if (title.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
    return zum::Fail("message box text holds a NUL");
  std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
  return zum::Ok();
}

}  // namespace sys
