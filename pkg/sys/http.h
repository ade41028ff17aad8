#pragma once
// Platform requests: one HTTP(S) request per call, with its own time limit and reply limit,
// honouring HTTPS_PROXY / HTTP_PROXY / NO_PROXY (either case) and never proxying loopback.
// WinHTTP on Windows (system certificates), libcurl on Linux (the system's certificates, or
// the file that SSL_CERT_FILE names when it is set).
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/fileio.h"

namespace sys {

// Reads one environment variable; empty when unset.
using EnvLookup = std::function<std::string(const char* name)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is bodyLength bytes of this open file from its start, streamed with
  // that length; a file that ends sooner fails the request. Such a request never follows a
  // redirect. The file must stay open until HttpDo returns.
  const FileReader* bodyFile = nullptr;
  uint64_t bodyLength = 0;
  std::chrono::milliseconds timeout{15000};  // the whole request, reply included
  size_t maxReply = 1 << 20;                 // a longer reply body is cut there (no sink only)
  // When set, the final reply's body goes here piece by piece instead of into
  // HttpResponse::body, whatever its length; an error stops the transfer and is HttpDo's error.
  std::function<zum::Status(std::string_view chunk)> sink;
  // Redirects to follow; 0: a redirect reply is itself the answer. A redirect from https to
  // http, or one more than allowed, is an error. 303 (and 301/302 after a POST) turn into GET.
  int maxRedirects = 0;
  // Asked with each redirect's absolute address before it is followed; an error stops there
  // and is HttpDo's error.
  std::function<zum::Status(const std::string& url)> checkRedirect;
  bool noProxy = false;                      // ignore the proxy variables
  EnvLookup env;                             // proxy variables; the process environment when empty
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool truncated = false;  // the reply was longer than maxReply
};

// A reply whose head arrived but whose body did not arrive whole: cut before its
// Content-Length or its last chunk, reset, or out of time while it was coming.
inline const zum::Error kErrReplyCut{"the reply's body did not arrive whole", "sys.http-reply-cut"};

// Sends the request; an error means no whole HTTP reply arrived (transport failure, time limit,
// or a body cut short: kErrReplyCut).
zum::Result<HttpResponse> HttpDo(const HttpRequest& req);

// The proxy address ("http://host:port") that a request to url goes through, or empty for a
// direct connection. Loopback hosts never use a proxy.
std::string ProxyFor(std::string_view url, const EnvLookup& env);

// Parts of an http(s) address: scheme (lower case), host (without brackets), port, path+query.
struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string target;
};
zum::Result<URLParts> ParseHttpURL(std::string_view url);

bool IsLoopbackHost(std::string_view host);

// The absolute address that a Location value ref names, relative to the address base.
zum::Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

}  // namespace sys
