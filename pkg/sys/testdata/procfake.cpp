// A child program for process tests. Runs its arguments as a list of steps:
//   out TEXT | err TEXT          a line on stdout / stderr
//   hex HEX                      raw bytes on stdout
//   lines N PREFIX               N lines PREFIX1..PREFIXN on stdout
//   emptylines N                 N empty lines on stdout
//   bigline N CHAR               one line of N bytes (CHAR repeated, may be multi-byte)
//   bigerr N CHAR                the same on stderr
//   sleep MS | exit CODE | pwd | env NAME
//   tick FILE MS                 appends a line to FILE every 10 ms for MS, or until FILE.stop
//                                exists, then "done"
//   cat                          copies stdin to stdout until its end
//   spawn STEPS...               starts itself with the remaining steps, sharing our outputs
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void put(FILE* f, const std::string& s) {
  fwrite(s.data(), 1, s.size(), f);
  fflush(f);
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), w.data(), n);
  return w;
}
#endif

int spawnSelf(const std::vector<std::string>& steps) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  for (const auto& s : steps) line += L" \"" + widen(s) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
#else
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::vector<std::string> args{self};
  args.insert(args.end(), steps.begin(), steps.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  return posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) == 0 ? 0 : 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::vector<std::string> a(argv + 1, argv + argc);
#ifdef _WIN32
  // The C runtime's argv is in the ANSI code page; take the UTF-8 of the real one.
  int wargc = 0;
  if (wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
    a.clear();
    for (int k = 1; k < wargc; ++k) {
      int m = WideCharToMultiByte(CP_UTF8, 0, wargv[k], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(m > 0 ? m - 1 : 0, '\0');
      WideCharToMultiByte(CP_UTF8, 0, wargv[k], -1, arg.data(), m, nullptr, nullptr);
      a.push_back(arg);
    }
    LocalFree(wargv);
  }
#endif
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string& s = a[i];
    auto next = [&]() -> std::string { return i + 1 < a.size() ? a[++i] : std::string(); };
    if (s == "out") {
      put(stdout, next() + "\n");
    } else if (s == "err") {
      put(stderr, next() + "\n");
    } else if (s == "hex") {
      std::string h = next(), b;
      for (size_t k = 0; k + 1 < h.size(); k += 2) b += (char)std::stoi(h.substr(k, 2), nullptr, 16);
      put(stdout, b);
    } else if (s == "lines") {
      int n = std::stoi(next());
      std::string prefix = next(), buf;
      for (int k = 1; k <= n; ++k) buf += prefix + std::to_string(k) + "\n";
      put(stdout, buf);
    } else if (s == "emptylines") {
      put(stdout, std::string(std::stoi(next()), '\n'));
    } else if (s == "bigline" || s == "bigerr") {
      size_t n = std::stoul(next());
      std::string c = next(), line;
      while (line.size() + c.size() <= n) line += c;
      put(s == "bigline" ? stdout : stderr, line + "\n");
    } else if (s == "cat") {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;) put(stdout, std::string(buf, n));
    } else if (s == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(next())));
    } else if (s == "exit") {
      return std::stoi(next());
    } else if (s == "pwd") {
#ifdef _WIN32
      wchar_t buf[MAX_PATH];
      DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
      int m = WideCharToMultiByte(CP_UTF8, 0, buf, (int)n, nullptr, 0, nullptr, nullptr);
      std::string out(m, '\0');
      WideCharToMultiByte(CP_UTF8, 0, buf, (int)n, out.data(), m, nullptr, nullptr);
      put(stdout, out + "\n");
#else
      char buf[4096];
      put(stdout, std::string(getcwd(buf, sizeof buf) ? buf : "") + "\n");
#endif
    } else if (s == "env") {
#ifdef _WIN32
      const wchar_t* w = _wgetenv(widen(next()).c_str());
      std::string v;
      if (w) {
        int m = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
        v.resize(m > 0 ? m - 1 : 0);
        WideCharToMultiByte(CP_UTF8, 0, w, -1, v.data(), m, nullptr, nullptr);
      }
      put(stdout, (w ? v : std::string("<unset>")) + "\n");
#else
      const char* v = std::getenv(next().c_str());
      put(stdout, std::string(v ? v : "<unset>") + "\n");
#endif
    } else if (s == "tick") {
      std::string file = next();
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(next()));
      while (std::chrono::steady_clock::now() < end && !std::ifstream(file + ".stop")) {
        std::ofstream(file, std::ios::app) << "t\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::ofstream(file, std::ios::app) << "done\n";
    } else if (s == "spawn") {
      return spawnSelf(std::vector<std::string>(a.begin() + i + 1, a.end()));
    } else {
      put(stderr, "procfake: unknown step " + s + "\n");
      return 99;
    }
  }
  return 0;
}
