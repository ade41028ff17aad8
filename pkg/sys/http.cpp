/*
 * Carries a request through its redirects and works out which proxy an address needs. HttpDo
 * checks the address, fixes one deadline and passes each hop to internal::HttpExchange; a reply
 * with a location is resolved against the current address, checked and made into the next request.
 * ProxyFor reads the proxy variables and leaves loopback hosts and NO_PROXY matches direct. Both
 * rely on ParseHttpURL, which takes only http and https and fills in the default port.
 */
#include "pkg/sys/http.h"

#include <cstdlib>

#include "pkg/base/text.h"
#include "pkg/sys/httpimpl.h"

namespace sys {

namespace {

// A given env replaces the process environment entirely: a name it lacks is not looked up there.
std::string lookup(const EnvLookup& env, const char* name) {
  if (env) return env(name);
  const char* v = std::getenv(name);
  return v ? v : "";
}

// First non-empty of the upper- and lower-case spelling.
std::string lookupEither(const EnvLookup& env, const char* upper, const char* lower) {
  std::string v = lookup(env, upper);
  if (v.empty()) v = lookup(env, lower);
  return std::string(text::Trim(v));
}

bool parsePort(std::string_view s, int& port) {
  // Five digits at most keep p below 100000, so it cannot overflow. port is written only on
  // success.
  if (s.empty() || s.size() > 5) return false;
  int p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p < 1 || p > 65535) return false;
  port = p;
  return true;
}

// Splits "host:port" or "[v6]:port"; port stays 0 when absent.
bool splitHostPort(std::string_view hp, std::string& host, int& port) {
  port = 0;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:9" close is 4, so the host is the three characters "::1" and rest is ":9".
    host = std::string(hp.substr(1, close - 1));
    std::string_view rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && parsePort(rest.substr(1), port);
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(hp);
    return true;
  }
  host = std::string(hp.substr(0, colon));
  return parsePort(hp.substr(colon + 1), port);
}

// One NO_PROXY entry against the request's host and port (Go's rules without CIDR).
bool noProxyMatches(std::string_view entry, const std::string& host, int port) {
  // Only the entry is lowered here; host must already be in lower case, as ProxyFor passes it.
  std::string e = text::ToLowerASCII(text::Trim(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  std::string eHost;
  int ePort = 0;
  // An entry whose port cannot be read is compared whole, as a host name for every port.
  if (!splitHostPort(e, eHost, ePort)) eHost = e, ePort = 0;
  if (ePort != 0 && ePort != port) return false;
  // "*.example.com" becomes ".example.com" and is then handled by the dotted case below.
  if (!eHost.empty() && eHost.front() == '*') eHost.erase(0, 1);
  if (!eHost.empty() && eHost.front() == '.') {
    // ".example.com" matches example.com and its subdomains, as curl does.
    std::string bare = eHost.substr(1);
    return host == bare || (host.size() > eHost.size() && host.ends_with(eHost));
  }
  // The added dot lets "example.com" match "p.example.com" but not "badexample.com".
  return host == eHost || (host.size() > eHost.size() && host.ends_with("." + eHost));
}

}  // namespace

zum::Result<URLParts> ParseHttpURL(std::string_view url) {
  URLParts p;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return zum::Fail("bad URL " + text::Quote(url));
  p.scheme = text::ToLowerASCII(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return zum::Fail("unsupported scheme in " + text::Quote(url));
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  p.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!p.target.empty() && p.target.front() != '/') p.target.insert(0, "/");
  if (size_t hash = p.target.find('#'); hash != std::string::npos) p.target.resize(hash);
  if (authority.find('@') != std::string_view::npos) return zum::Fail("user info in URL not supported");
  if (!splitHostPort(authority, p.host, p.port) || p.host.empty()) return zum::Fail("bad host in URL " + text::Quote(url));
  // parsePort refuses 0, so a 0 here can only mean that the address named no port.
  if (p.port == 0) p.port = p.scheme == "https" ? 443 : 80;
  return p;
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = text::ToLowerASCII(host);
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  // "127.example.com" begins the same way but is an ordinary name, so only digits and exactly
  // three dots pass.
  int dots = 0;
  for (char c : h) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

std::string ProxyFor(std::string_view url, const EnvLookup& env) {
  auto p = ParseHttpURL(url);
  if (!p) return {};
  std::string host = text::ToLowerASCII(p->host);
  if (IsLoopbackHost(host)) return {};
  std::string proxy = p->scheme == "https" ? lookupEither(env, "HTTPS_PROXY", "https_proxy")
                                           : lookupEither(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string noProxy = lookupEither(env, "NO_PROXY", "no_proxy");
  size_t start = 0;
  // With <= an empty list, or one ending in a comma, gets a last pass with an empty entry, which
  // matches nothing.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    if (comma == std::string::npos) comma = noProxy.size();
    if (noProxyMatches(std::string_view(noProxy).substr(start, comma - start), host, p->port)) return {};
    start = comma + 1;
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

namespace {

// Drops the last path element of an absolute path ("/a/b?q" -> "/a/").
std::string pathDir(std::string_view target) {
  // The query goes first because it may hold slashes: "/a?b/c" must give "/" and not "/a?b/".
  target = target.substr(0, target.find('?'));
  size_t slash = target.rfind('/');
  return slash == std::string_view::npos ? "/" : std::string(target.substr(0, slash + 1));
}

std::string origin(const URLParts& p) {
  // splitHostPort took the brackets off, and a host with a colon needs them back before a port can
  // follow.
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  return p.scheme + "://" + host + ":" + std::to_string(p.port);
}

// The request for the next hop: 303, and 301/302 after a POST, become a GET without a body.
HttpRequest nextHop(const HttpRequest& cur, int status, std::string url) {
  HttpRequest next = cur;
  next.url = std::move(url);
  // Other statuses, such as 307, keep the method and the body.
  if (status == 303 || ((status == 301 || status == 302) && cur.method == "POST")) {
    next.method = "GET";
    next.body.clear();
  }
  return next;
}

}  // namespace

zum::Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto b = ParseHttpURL(base);
  if (!b) return std::unexpected(b.error());
  ref = text::Trim(ref);
  if (ref.find("://") != std::string_view::npos) {
    if (auto p = ParseHttpURL(ref); !p) return std::unexpected(p.error());
    return std::string(ref);
  }
  std::string out;
  if (ref.starts_with("//")) out = b->scheme + ":" + std::string(ref);
  else if (ref.starts_with("/")) out = origin(*b) + std::string(ref);
  else if (ref.starts_with("?")) out = origin(*b) + b->target.substr(0, b->target.find('?')) + std::string(ref);
  else out = origin(*b) + pathDir(b->target) + std::string(ref);
  if (auto p = ParseHttpURL(out); !p) return std::unexpected(p.error());
  return out;
}

zum::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  if (auto p = ParseHttpURL(req.url); !p) return std::unexpected(p.error());
  // Set once for all hops, so a chain of redirects cannot stretch the time limit.
  const auto deadline = internal::HttpClock::now() + req.timeout;
  HttpRequest cur = req;
  for (int hop = 0;; ++hop) {
    const bool follow = req.maxRedirects > 0 && !req.bodyFile;
    auto r = internal::HttpExchange(cur, deadline, follow);
    if (!r) return std::unexpected(r.error());
    if (!follow || r->location.empty()) return std::move(r->reply);
    // hop counts the redirects already followed: with maxRedirects 3, hops 0 to 2 may redirect and
    // a redirect at hop 3 fails.
    if (hop >= req.maxRedirects)
      return zum::Fail(req.method + " " + req.url + ": stopped after " + std::to_string(req.maxRedirects) + " redirects");
    auto next = ResolveURL(cur.url, r->location);
    if (!next) return zum::Fail(req.method + " " + req.url + ": bad redirect: " + next.error().message);
    // Compared with this hop, not the first address, so http to https and back to http is refused.
    // Both addresses have been parsed before, so neither result is empty.
    if (ParseHttpURL(cur.url)->scheme == "https" && ParseHttpURL(*next)->scheme != "https")
      return zum::Fail(req.method + " " + req.url + ": refused redirect from https to " + *next);
    // Asked after the other tests and before anything is sent, so an error here means the address
    // is not contacted.
    if (req.checkRedirect) {
      if (auto st = req.checkRedirect(*next); !st) return std::unexpected(st.error());
    }
    cur = nextHop(cur, r->reply.status, std::move(*next));
  }
}

}  // namespace sys
