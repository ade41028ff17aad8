/*
 * Fills a string with n random bytes from the system's preferred generator; n of 0 gives an empty
 * string.
 */
#include "pkg/sys/random.h"

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <climits>

namespace sys {

zum::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // BCryptGenRandom takes a 32-bit length, so a larger request is filled in several calls.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, ULONG_MAX));
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return zum::Fail("random bytes: the system's generator failed");
    done += chunk;
  }
  return out;
}

}  // namespace sys
