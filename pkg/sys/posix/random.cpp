/*
 * Fills a string with n bytes from OpenSSL's generator; a failed call returns an error and none of
 * the bytes.
 */
#include "pkg/sys/random.h"

#include <openssl/rand.h>

#include <climits>

namespace sys {

zum::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so larger requests need several rounds.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return zum::Fail("random bytes: the system's generator failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace sys
