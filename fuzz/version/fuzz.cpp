// Version texts: comparison is a strict order on any text (signs and all), for both readers.
#include <string>

#include "fuzz/check.h"
#include "pkg/tunnel/frame.h"
#include "pkg/version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view a = in.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  const auto pa = version::Parse(a), pb = version::Parse(b);
  FUZZ_CHECK(!version::Less(a, a));
  FUZZ_CHECK(!(version::Less(a, b) && version::Less(b, a)));
  FUZZ_CHECK(version::Less(a, b) == (pa < pb));
  FUZZ_CHECK(!(tunnel::versionLess(a, b) && tunnel::versionLess(b, a)));
  FUZZ_CHECK(!tunnel::versionLess(a, a));
  return 0;
}
