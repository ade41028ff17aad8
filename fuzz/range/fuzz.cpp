// Range headers: an accepted range lies inside the file, whatever the text and the size.
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "pkg/fsserver/routes2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Eight bytes of file size, then the header text.
  int64_t fileSize = 0;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    data += 8;
    size -= 8;
  }
  if (fileSize < 0) fileSize = -(fileSize + 1);
  const std::string header(reinterpret_cast<const char*>(data), size);
  auto r = fsserver::ParseRange(header, fileSize);
  if (!r) {
    FUZZ_CHECK(!r.error().message.empty());
    return 0;
  }
  if (!r->partial) return 0;
  FUZZ_CHECK(r->start >= 0);
  FUZZ_CHECK(r->start <= r->end);
  FUZZ_CHECK(r->end < fileSize);
  return 0;
}
