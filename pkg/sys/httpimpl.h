#pragma once
// One exchange of HttpDo, done by each platform; the portable part follows redirects.
#include <chrono>
#include <string>

#include "pkg/sys/http.h"

namespace sys::internal {

using HttpClock = std::chrono::steady_clock;

struct HttpHop {
  HttpResponse reply;
  std::string location;  // the Location header of a redirect that was not delivered
};

// Sends req (its url, method and body) and reads the reply until deadline. When skipRedirect
// is set, a 3xx reply with a Location header is not delivered: its body is dropped and
// location is set; otherwise the body goes to req.sink, or into reply.body up to req.maxReply.
zum::Result<HttpHop> HttpExchange(const HttpRequest& req, HttpClock::time_point deadline, bool skipRedirect);

inline bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace sys::internal
