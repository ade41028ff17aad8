// Deep links: whatever a masked link still parses to carries no code but the mask. (Masking
// may make an earlier broken pair readable, so the masked link need not parse as before.)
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
  if (again) FUZZ_CHECK(again->Code == "***");
  return 0;
}
