#pragma once
// For tests of program lookups: the install places, the search path and the override
// variables all point into one empty scratch folder until the guard ends.
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

struct LookupEnv {
  sys::testing::ScratchDir scratch{"zum-lookup"};
  sys::testing::EnvGuard local{"LOCALAPPDATA"}, profile{"USERPROFILE"}, path{"PATH"}, driver{"ZUM_CUA_DRIVER"},
      glimcast{"GLIMCAST_BIN"};

  LookupEnv() {
    (void)sys::Setenv("LOCALAPPDATA", sys::path::Join(scratch.dir, "local"));
    (void)sys::Setenv("USERPROFILE", sys::path::Join(scratch.dir, "profile"));
    (void)sys::MakeDirs(sys::path::Join(scratch.dir, "bin"));
    (void)sys::Setenv("PATH", sys::path::Join(scratch.dir, "bin"));
    (void)sys::Unsetenv("ZUM_CUA_DRIVER");
    (void)sys::Unsetenv("GLIMCAST_BIN");
  }

  // An executable file at the path inside the scratch folder (folders made as needed).
  std::string file(const std::vector<std::string_view>& parts) {
    std::string p = scratch.dir;
    for (auto part : parts) p = sys::path::Join(p, part);
    (void)sys::MakeDirs(sys::path::Dir(p));
    (void)sys::WriteFileAtomic(p, "x", 0755);
    return p;
  }
};
