/*
 * Turns typed text into a host, probes over HTTPS for the one that serves the login page, and
 * opens that page. App::OpenLogin runs these steps in order and stops at the first failure. The
 * host it settles on goes into the settings, guarded by mu_, before the browser is tried.
 */
#include "cmd/desktop/login.h"

#include <array>

#include "cmd/desktop/app.h"
#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"

namespace desktop {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Expects lower-case input. A second colon lands in the port and fails the digit check, as in
// example.com:80:80.
bool acceptedHost(std::string_view h) {
  size_t colon = h.find(':');
  std::string_view name = h.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name)
    if (!(isDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '-')) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = h.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (!isDigit(c)) return false;
  return true;
}

std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // When no dot is left the count is huge and substr clamps it to the end. Empty labels are
    // kept.
    parts.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// Every label all digits: an address such as 192.168.1.10, whose "parent" is someone else's.
bool isAddress(const std::string& host) {
  for (const auto& label : splitDots(host.substr(0, host.find(':')))) {
    if (label.empty()) return false;
    for (char c : label)
      if (!isDigit(c)) return false;
  }
  return true;
}

// Two labels beginning with a generic second-level name (com.cn, co.uk): a registry's suffix,
// not the platform's domain.
bool isSuffixLike(const std::vector<std::string>& parentLabels) {
  static constexpr std::array<std::string_view, 7> kGeneric{"com", "net", "org", "gov", "edu", "ac", "co"};
  // The port stays on the last label, so com.cn:8443 still matches by its first.
  if (parentLabels.size() != 2) return false;
  for (auto g : kGeneric)
    if (parentLabels[0] == g) return true;
  return false;
}

}  // namespace

std::string normalizeHost(const std::string& text) {
  std::string_view s = text::Trim(text);
  if (s.starts_with("https://")) s.remove_prefix(8);
  if (s.starts_with("http://")) s.remove_prefix(7);
  s = s.substr(0, s.find_first_of("/?#"));
  std::string h = text::ToLowerASCII(s);
  return acceptedHost(h) ? h : std::string();
}

std::vector<std::string> platformCandidates(const std::string& host) {
  std::vector<std::string> labels = splitDots(host);
  if (labels.size() < 3 || isAddress(host)) return {host};
  // Only one label is dropped: a.b.example.com gives b.example.com, and a port stays attached.
  std::vector<std::string> parent(labels.begin() + 1, labels.end());
  if (isSuffixLike(parent)) return {host};
  std::string joined;
  for (size_t i = 0; i < parent.size(); ++i) joined += (i ? "." : "") + parent[i];
  return {joined, host};
}

std::optional<std::string> resolvePlatformHost(const std::string& host, const HttpFn& http) {
  for (const auto& candidate : platformCandidates(host)) {
    sys::HttpRequest req;
    req.url = "https://" + candidate + "/local/app-login";
    req.timeout = std::chrono::seconds(5);
    req.maxReply = 1 << 20;
    // A redirect must show up as this candidate's own status, not as the answer of the host it
    // leads to.
    req.maxRedirects = 0;
    auto res = http(req);
    // A transport error only rules out this candidate.
    if (!res) continue;
    if (res->status != 404) return candidate;
  }
  return std::nullopt;
}

std::string loginPageURL(const std::string& host) { return "https://" + host + "/local/app-login?from=app"; }

zum::Status App::OpenLogin(const std::string& typed) {
  std::string host = normalizeHost(typed);
  if (host.empty()) return zum::Fail(texts::kLoginBadHost);
  auto resolved = resolvePlatformHost(host, d_.http);
  if (!resolved) return zum::Fail(texts::kLoginUnreachable);
  {
    // Taken after the probing, so slow hosts do not hold up other users of mu_.
    std::lock_guard lk(mu_);
    settings_.LastHost = *resolved;
  }
  saveSettings();
  const std::string url = loginPageURL(*resolved);
  // The address goes into the message so the user can open it by hand.
  if (!d_.openURL || !d_.openURL(url)) return zum::Fail(texts::kLoginBrowserFailed + url);
  return zum::Ok();
}

std::string App::LastHost() {
  std::lock_guard lk(mu_);
  return settings_.LastHost;
}

}  // namespace desktop
