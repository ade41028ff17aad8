#pragma once
// Requests to the platform's HTTPS API, made one way for every caller: pairing, the activity
// feed, the inbox actions, the recording uploads and the OAuth catcher's report. The address is
// the scheme, the Platform host and the path; the device token goes in a Bearer header; a reply
// is cut at 1 MiB; a redirect is itself the answer, so the token goes nowhere else. The
// self-update does not come here: its client takes no proxy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/desktop/model.h"
#include "pkg/base/error.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/http.h"

namespace desktop {

using HttpFunc = std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)>;
using ReadFileFunc = std::function<zum::Result<std::string>(const std::string& path)>;

// The longest platform reply the program reads; a longer one is cut there.
inline constexpr size_t kPlatformReplyLimit = 1 << 20;

// Where a request goes: the Platform host, and the device token ("" sends no Authorization:
// the token exchange).
struct PlatformCreds {
  std::string host, token;
};

struct PlatformDeps {
  EnvLookup env;  // ZUM_DEV_PLAIN, read at each request; "https://" when empty
  HttpFunc http;
  // The device token file and its reader; Token() is "" when either is empty.
  ReadFileFunc readFile;
  std::function<std::string()> tokenFile;
};

class Platform {
 public:
  explicit Platform(PlatformDeps deps) : d_(std::move(deps)) {}

  // "https://" + host, or "http://" when ZUM_DEV_PLAIN is exactly "1".
  std::string BaseURL(std::string_view host) const;
  std::string URL(std::string_view host, std::string_view pathAndQuery) const;
  // The token file's content trimmed; "" when the file is missing, unreadable or blank.
  std::string Token() const;

  zum::Result<sys::HttpResponse> Get(const PlatformCreds& to, std::string_view pathAndQuery,
                                     std::chrono::milliseconds limit) const;
  zum::Result<sys::HttpResponse> PostJSON(const PlatformCreds& to, std::string_view pathAndQuery, std::string body,
                                          std::chrono::milliseconds limit) const;
  // The body is length bytes of the open file ("application/octet-stream"), which stays open
  // until the call returns.
  zum::Result<sys::HttpResponse> PostFile(const PlatformCreds& to, std::string_view pathAndQuery, const sys::FileReader& file,
                                          uint64_t length, std::chrono::milliseconds limit) const;
  // Sends a request that a module outside the program built (the OAuth catcher's report)
  // under the same reply limit and redirect rule.
  zum::Result<sys::HttpResponse> Send(sys::HttpRequest req) const;

 private:
  sys::HttpRequest request(const char* method, const PlatformCreds& to, std::string_view pathAndQuery,
                           std::chrono::milliseconds limit) const;

  PlatformDeps d_;
};

// The text without surrounding white space.
std::string trimmed(std::string_view s);
// Escapes as a query component (a blank becomes "+") and as one path segment.
std::string QueryEscape(std::string_view s);
std::string PathSegmentEscape(std::string_view s);

}  // namespace desktop
