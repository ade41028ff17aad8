// icopack OUT.ico IN.png...: one ICO holding each PNG as a 32-bit bitmap image, in the order
// given. Exit 1, with a message and no output file, when an input is unreadable or not a PNG
// of 1 to 256 pixels each way.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/ico/ico.h"

namespace {

constexpr size_t kDirSize = 6, kEntrySize = 16;

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
  return v;
}

void put16(std::string& out, uint16_t v) {
  out += char(v & 0xff);
  out += char(v >> 8);
}

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

bool readFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: icopack OUT.ico IN.png...\n");
    return 2;
  }
  // Each converted image is a one-entry ICO: its entry at 6, its bitmap from 22 on.
  std::vector<std::string> images;
  for (int i = 2; i < argc; ++i) {
    std::string png;
    if (!readFile(argv[i], png)) {
      std::fprintf(stderr, "icopack: cannot read %s\n", argv[i]);
      return 1;
    }
    std::string one = ico::FromPNG(png);
    if (one == png) {
      std::fprintf(stderr, "icopack: %s is not a PNG of 1 to 256 pixels each way\n", argv[i]);
      return 1;
    }
    images.push_back(std::move(one));
  }
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, uint16_t(images.size()));
  uint32_t offset = uint32_t(kDirSize + kEntrySize * images.size());
  for (const auto& one : images) {
    out.append(one, kDirSize, kEntrySize - 4);  // all but the data offset
    put32(out, offset);
    offset += le32(one, kDirSize + 8);
  }
  for (const auto& one : images) out.append(one, kDirSize + kEntrySize);
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  if (!f.write(out.data(), std::streamsize(out.size())) || !f.flush()) {
    f.close();
    std::remove(argv[1]);
    std::fprintf(stderr, "icopack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
