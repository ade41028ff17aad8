// CorvaneShot: the screenshot and annotation program that zum-desktop starts once per
// screenshot; it answers through its exit code, the PNG named by --out and standard error.
#include <cstdio>
#include <string_view>

#include "cmd/snipwell/run.h"
#include "pkg/sys/host.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

void write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Text mode would turn every line feed into CRLF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  sys::InitArgs(argc, argv);
  snipwell::Streams io;
  io.out = [](std::string_view s) { write(stdout, s); };
  io.err = [](std::string_view s) { write(stderr, s); };
  return snipwell::run(sys::Args(), snipwell::programModes(io), io);
}
