#pragma once
// Streams that keep what a mode printed, for the tests.
#include <string>

#include "cmd/snipwell/run.h"

namespace snipwell::testutil {

struct Captured {
  std::string out, err;
  Streams io;
  Captured() {
    io.out = [this](std::string_view s) { out += s; };
    io.err = [this](std::string_view s) { err += s; };
  }
};

}  // namespace snipwell::testutil
