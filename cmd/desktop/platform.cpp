/*
 * Builds requests from a host, a token and a path and hands them to the injected transport. Get,
 * PostJSON and PostFile start from request(), add their own headers and body, and end in Send(),
 * which sets the reply limit and the redirect rule. Nothing is remembered between calls: Token()
 * reads the file anew, and the caller passes the result back in through PlatformCreds. The escape
 * functions prepare text for pathAndQuery, which joins the URL unchanged.
 */
#include "cmd/desktop/platform.h"

#include <fmt/format.h>

#include "pkg/base/text.h"

namespace desktop {

std::string Platform::BaseURL(std::string_view host) const {
  const bool plain = d_.env && d_.env("ZUM_DEV_PLAIN") == "1";
  return (plain ? "http://" : "https://") + std::string(host);
}

std::string Platform::URL(std::string_view host, std::string_view pathAndQuery) const {
  return BaseURL(host) + std::string(pathAndQuery);
}

std::string Platform::Token() const {
  // Both functions are needed. A failed read also ends as "", so a caller cannot tell a missing
  // file from a blank one.
  if (!d_.readFile || !d_.tokenFile) return {};
  auto t = d_.readFile(d_.tokenFile());
  return t ? trimmed(*t) : std::string();
}

sys::HttpRequest Platform::request(const char* method, const PlatformCreds& to, std::string_view pathAndQuery,
                                   std::chrono::milliseconds limit) const {
  sys::HttpRequest req;
  req.method = method;
  req.url = URL(to.host, pathAndQuery);
  // This assigns the whole header list, so it has to run before a caller appends its Content-Type.
  if (!to.token.empty()) req.headers = {{"Authorization", "Bearer " + to.token}};
  req.timeout = limit;
  return req;
}

zum::Result<sys::HttpResponse> Platform::Get(const PlatformCreds& to, std::string_view pathAndQuery,
                                             std::chrono::milliseconds limit) const {
  return Send(request("GET", to, pathAndQuery, limit));
}

zum::Result<sys::HttpResponse> Platform::PostJSON(const PlatformCreds& to, std::string_view pathAndQuery, std::string body,
                                                  std::chrono::milliseconds limit) const {
  sys::HttpRequest req = request("POST", to, pathAndQuery, limit);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  return Send(std::move(req));
}

zum::Result<sys::HttpResponse> Platform::PostFile(const PlatformCreds& to, std::string_view pathAndQuery,
                                                  const sys::FileReader& file, uint64_t length,
                                                  std::chrono::milliseconds limit) const {
  sys::HttpRequest req = request("POST", to, pathAndQuery, limit);
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  // Only the address is kept, and body stays empty.
  req.bodyFile = &file;
  req.bodyLength = length;
  return Send(std::move(req));
}

zum::Result<sys::HttpResponse> Platform::Send(sys::HttpRequest req) const {
  // Both values replace whatever the request carried in.
  req.maxReply = kPlatformReplyLimit;
  req.maxRedirects = 0;  // a redirect is an answer: the token goes nowhere else
  return d_.http(req);
}

// ---- small helpers ----

std::string trimmed(std::string_view s) { return std::string(text::Trim(s)); }

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
         c == '~';
}

std::string percent(unsigned char c) { return fmt::format("%{:02X}", c); }

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Bytes are taken as unsigned, so "é" gives "%C3%A9". A literal "+" becomes "%2B", which keeps
  // it apart from a blank.
  for (unsigned char c : s) {
    if (unreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += percent(c);
  }
  return out;
}

// A blank becomes "%20" here, because "+" stands for itself in a path: "a b+c" gives "a%20b+c",
// where QueryEscape gives "a+b%2Bc".
std::string PathSegmentEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // RFC 3986 lets a segment keep these; "/", ";", "," and "?" would change the path's meaning.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') out += static_cast<char>(c);
    else out += percent(c);
  }
  return out;
}

}  // namespace desktop
