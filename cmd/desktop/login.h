#pragma once
// The login page: what the user typed becomes a host, the host that serves the platform's
// login page is found by probing, and the page opens in the browser.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/http.h"

namespace desktop {

using HttpFn = std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)>;

// The lower-case host (with its port, if any) of what the user typed, or empty when it is not
// a host name: ASCII letters, digits, dots and hyphens, optionally ":" and one to five digits.
std::string normalizeHost(const std::string& text);

// The hosts to probe, in order: the parent domain first when the host has three labels or
// more, then the host itself. No parent for an IP address or when the parent would be a
// public suffix such as com.cn or co.uk.
std::vector<std::string> platformCandidates(const std::string& host);

// The first candidate whose login page answers with anything but 404 (a redirect counts as
// an answer); nullopt when none does.
std::optional<std::string> resolvePlatformHost(const std::string& host, const HttpFn& http);

std::string loginPageURL(const std::string& host);

}  // namespace desktop
