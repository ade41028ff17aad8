#pragma once
// Helpers for tests of local-time texts.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zum::testing {

// Puts the C library's local time in a fixed zone for its lifetime (TZ as both C libraries
// read it: "CST-8", "NST+3:30"), then back in the zone it found.
class LocalZone {
 public:
  explicit LocalZone(const std::string& tz) {
    if (const char* before = std::getenv("TZ")) old_ = before;
    set(tz);
  }
  ~LocalZone() { set(old_); }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Nothing (or an empty zone on Windows, where that removes the variable): the system's own zone.
  static void set(const std::optional<std::string>& tz) {
#ifdef _WIN32
    _putenv_s("TZ", tz ? tz->c_str() : "");
    _tzset();
#else
    if (tz) setenv("TZ", tz->c_str(), 1);
    else unsetenv("TZ");
    tzset();
#endif
  }

  std::optional<std::string> old_;
};

}  // namespace zum::testing
