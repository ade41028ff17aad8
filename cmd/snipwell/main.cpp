// CorvaneShot: the screenshot and annotation program that zum-desktop starts once per
// screenshot; it answers through its exit code, the PNG named by --out and standard error.
#include <cstdio>
#include <string_view>

#include "cmd/snipwell/run.h"
#include "pkg/sys/host.h"

namespace {

void write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  sys::BinaryStdio();
  sys::InitArgs(argc, argv);
  snipwell::Streams io;
  io.out = [](std::string_view s) { write(stdout, s); };
  io.err = [](std::string_view s) { write(stderr, s); };
  return snipwell::run(sys::Args(), snipwell::programModes(io), io);
}
