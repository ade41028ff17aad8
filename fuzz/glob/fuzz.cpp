// Exclude globs against POSIX fnmatch with FNM_PATHNAME, where the two define the same thing:
// "*", "?" and "\" escapes, no brackets (their edge cases differ on purpose), and no escaped
// "/" (glibc's "*" never matches up to one).
#include <fnmatch.h>

#include <string>

#include "fuzz/check.h"
#include "pkg/fsserver/glob.h"

namespace {

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Pattern, a NUL, then the name.
  const size_t cut = in.find('\0');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view name = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
  auto got = fsserver::GlobMatch(pattern, name);

  // "?" is one UTF-8 character here; glibc's multibyte matching is no oracle for that (it lets
  // "??" and "???" both match the same two characters), so the comparison stays in ASCII.
  if (!ascii(pattern) || !ascii(name)) return 0;
  if (pattern.find('[') != std::string_view::npos || pattern.find("\\/") != std::string_view::npos || name.find('\0') != std::string_view::npos) return 0;
  // A trailing lone "\" is malformed here; fnmatch takes it as itself.
  size_t slashes = 0;
  for (size_t i = pattern.size(); i > 0 && pattern[i - 1] == '\\'; --i) ++slashes;
  if (slashes % 2 == 1) {
    FUZZ_CHECK(!got);
    return 0;
  }
  FUZZ_CHECK(got.has_value());
  const bool want = fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), FNM_PATHNAME) == 0;
  FUZZ_CHECK(*got == want);
  return 0;
}
