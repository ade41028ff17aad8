#pragma once
// The computer-use driver: where it is installed.
#include <string>

#include "pkg/base/error.h"

namespace cua {

struct Driver {
  std::string Path;  // the driver's executable
};

#ifdef _WIN32
inline constexpr const char* DriverFileName = "cua-driver.exe";
#else
inline constexpr const char* DriverFileName = "cua-driver";
#endif

// ZUM_CUA_DRIVER when set (and then nowhere else); else the known install places; else
// "cua-driver" on the search path. Looked up anew at each call.
zum::Result<Driver> FindDriver();

// Whether FindDriver succeeds.
bool Present();

}  // namespace cua
