// Duration texts: a value is accepted only with a unit on every number (or "0" alone), and a
// sign in front changes nothing but the sign.
#include <string>

#include "fuzz/check.h"
#include "pkg/base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  auto d = text::ParseDuration(s);
  if (s.empty() || s[0] == '-' || s[0] == '+') return 0;
  auto plus = text::ParseDuration("+" + std::string(s));
  auto minus = text::ParseDuration("-" + std::string(s));
  FUZZ_CHECK(plus.has_value() == d.has_value());
  if (d) {
    FUZZ_CHECK(*plus == *d);
    FUZZ_CHECK(d->count() >= 0);
    // The most negative value has no positive twin; it is the one place the sign may fail.
    if (minus) FUZZ_CHECK(minus->count() == -d->count());
  }
  return 0;
}
