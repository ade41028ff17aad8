// A stand-in for rg and grep in tests: prints each argument as a match line of "args.txt"
// (so a test sees exactly what arrived; not with FAKE_RG_QUIET), then FAKE_RG_OUT, then makes the file
// FAKE_RG_READY (its output is out), then waits FAKE_RG_HANG seconds and ends with FAKE_RG_EXIT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-8, whatever the console code page.
int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc && env("FAKE_RG_QUIET").empty(); i++) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, a.data(), n, nullptr, nullptr);
    std::printf("./args.txt:%d:%s\n", i, a.c_str());
  }
#else
int main(int argc, char** argv) {
  for (int i = 1; i < argc && env("FAKE_RG_QUIET").empty(); i++) std::printf("./args.txt:%d:%s\n", i, argv[i]);
#endif
  std::string out = env("FAKE_RG_OUT");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (std::string ready = env("FAKE_RG_READY"); !ready.empty()) std::ofstream(ready) << "ready\n";
  if (std::string hang = env("FAKE_RG_HANG"); !hang.empty())
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hang.c_str())));
  std::string code = env("FAKE_RG_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
