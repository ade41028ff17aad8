// Deep links: a link that parses still parses once masked, to the same platform and with
// nothing of its code left.
#include <string>

#include "cmd/desktop/model.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = desktop::ParseDeepLink(text);
  const std::string masked = desktop::MaskDeepLink(text);
  if (!link) return 0;
  FUZZ_CHECK(!link->Base.empty() && !link->Code.empty());
  auto again = desktop::ParseDeepLink(masked);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Base == link->Base);
  FUZZ_CHECK(again->Code == "***");
  return 0;
}
