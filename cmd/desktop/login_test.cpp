/*
 * Checks the login flow from typed text to opened page without network or browser. The pure host
 * functions are tested from tables; Probes stands in for HTTP, answering by host and recording
 * each request. LoginWorld puts an App on top of it, with files in a map and a list of opened
 * addresses, so a test can compare what was probed, opened and saved. Answers are looked up at
 * call time and must be in place before OpenLogin runs.
 */
#include "cmd/desktop/login.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "cmd/desktop/app.h"
#include "cmd/desktop/model.h"
#include "cmd/desktop/memfiles_test.h"
#include "cmd/desktop/testing.h"
#include "pkg/sys/path.h"

namespace {

using desktop::normalizeHost;
using desktop::platformCandidates;
using desktop::resolvePlatformHost;
using desktop::testing::ErrorText;
using Hosts = std::vector<std::string>;

// The messages are spelled out here instead of taken from texts.h, so a change of wording shows up
// as a failing test.
const std::string kBadHost = "域名格式不对——平台主域名和你的个人子域名都可以，例如 example.com 或 alice.example.com";
const std::string kUnreachable = "这个域名打不开 Corvane 平台页面，请检查一下（平台主域名或你的个人子域名）";
const std::string kBrowserFailed = "浏览器没能自动打开（可能被系统拦截）。请手动打开这个链接：";

// Blanks go first, then the scheme, then everything from the first slash, question mark or hash.
// What remains must be a plain host: the @ of user info, an underscore or a non-ASCII letter makes
// the result empty rather than being stripped.
TEST(Login, NormalizeHostKeepsTheLowerCaseHostAndPort) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "example.com", "example.com"},
      {"blanks around", "  \tExample.COM \n", "example.com"},
      {"https scheme, path", "https://Alice.Example.com/local/app?x=1", "alice.example.com"},
      {"http scheme, query", "http://example.com?next=/a", "example.com"},
      {"fragment", "example.com#top", "example.com"},
      {"port kept", "https://Example.com:8443/path", "example.com:8443"},
      {"scheme removed only as written", "HTTPS://example.com", ""},
      {"five-digit port", "example.com:65535", "example.com:65535"},
      {"one scheme only", "https://http://example.com", "example.com"},
      {"hyphen and digits", "a-1.example-2.com", "a-1.example-2.com"},
      {"six-digit port", "example.com:123456", ""},
      {"empty port", "example.com:", ""},
      {"letters in port", "example.com:80a", ""},
      {"underscore", "my_host.example.com", ""},
      {"blank inside", "exa mple.com", ""},
      {"empty", "   ", ""},
      {"scheme only", "https://", ""},
      {"non-ASCII", "例子.com", ""},
      {"user info", "user@example.com", ""},
      {"two ports", "example.com:80:80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeHost(c.in), c.want) << c.name;
}

// The parent is the host without its first label, and it is left out when it looks like a registry
// suffix: example.co.uk would give co.uk. alice.example.co.uk gives example.co.uk, which has three
// labels and is probed. Labels are compared whole, so comet.io is not taken for a com suffix.
TEST(Login, CandidatesProbeTheParentFirstUnlessItIsNoPlatform) {
  struct Case {
    const char* name;
    std::string host;
    Hosts want;
  } cases[] = {
      {"one label", "localhost", {"localhost"}},
      {"two labels", "example.com", {"example.com"}},
      {"three labels", "alice.example.com", {"example.com", "alice.example.com"}},
      {"one level only", "a.b.example.com", {"b.example.com", "a.b.example.com"}},
      {"port on the last label", "alice.example.com:8443", {"example.com:8443", "alice.example.com:8443"}},
      {"IPv4 address", "192.168.1.10", {"192.168.1.10"}},
      {"IPv4 address with port", "127.0.0.1:8443", {"127.0.0.1:8443"}},
      {"parent com.cn", "example.com.cn", {"example.com.cn"}},
      {"parent co.uk", "example.co.uk", {"example.co.uk"}},
      {"parent ac.jp", "school.ac.jp", {"school.ac.jp"}},
      {"parent net, org, gov, edu", "x.net.au", {"x.net.au"}},
      {"parent org.cn", "x.org.cn", {"x.org.cn"}},
      {"parent gov.uk", "x.gov.uk", {"x.gov.uk"}},
      {"parent edu.cn", "x.edu.cn", {"x.edu.cn"}},
      {"parent under co.uk is fine", "alice.example.co.uk", {"example.co.uk", "alice.example.co.uk"}},
      {"a label only beginning like com", "alice.comet.io", {"comet.io", "alice.comet.io"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platformCandidates(c.host), c.want) << c.name;
}

// Answers each probed host from a table: a status, or a transport error when absent.
struct Probes {
  // Keyed by host, with the port appended only when it is not 443.
  std::map<std::string, int> status;
  std::vector<sys::HttpRequest> seen;
  // The returned function holds this, so the Probes object must outlive it.
  desktop::HttpFn Fn() {
    return [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      // Recorded before the lookup, so probes that fail are seen too.
      seen.push_back(r);
      auto host = sys::ParseHttpURL(r.url);
      std::string key = host->host + (host->port == 443 ? "" : ":" + std::to_string(host->port));
      auto it = status.find(key);
      // A missing entry is a failed connection, which is a different case from a 404 entry,
      // although both send the resolver on to the next candidate.
      if (it == status.end()) return zum::Fail("connection refused");
      return sys::HttpResponse{it->second, "body", false};
    };
  }
};

// Any status but 404 settles the search, even 302 or 500, and the own host is then never asked.
// The probed list checks the order as well as the early stop.
TEST(Login, ResolveTakesTheFirstCandidateThatIsNot404) {
  struct Case {
    const char* name;
    std::string host;
    std::map<std::string, int> status;
    std::optional<std::string> want;
    Hosts probed;
  } cases[] = {
      {"parent answers", "alice.example.com", {{"example.com", 200}, {"alice.example.com", 200}}, "example.com", {"example.com"}},
      {"parent redirects", "alice.example.com", {{"example.com", 302}}, "example.com", {"example.com"}},
      {"parent fails with 500", "alice.example.com", {{"example.com", 500}}, "example.com", {"example.com"}},
      {"parent 404, host 200", "alice.example.com", {{"example.com", 404}, {"alice.example.com", 200}}, "alice.example.com",
       {"example.com", "alice.example.com"}},
      {"parent unreachable", "alice.example.com", {{"alice.example.com", 401}}, "alice.example.com",
       {"example.com", "alice.example.com"}},
      {"only 404s", "alice.example.com", {{"example.com", 404}, {"alice.example.com", 404}}, std::nullopt,
       {"example.com", "alice.example.com"}},
      {"nothing answers", "example.com", {}, std::nullopt, {"example.com"}},
      {"address probes itself", "127.0.0.1:9", {{"127.0.0.1:9", 200}}, "127.0.0.1:9", {"127.0.0.1:9"}},
  };
  for (const auto& c : cases) {
    Probes p{c.status, {}};
    EXPECT_EQ(resolvePlatformHost(c.host, p.Fn()), c.want) << c.name;
    Hosts probed;
    for (const auto& r : p.seen) {
      probed.push_back(r.url.substr(8, r.url.find("/local/") - 8));
      EXPECT_EQ(r.url, "https://" + probed.back() + "/local/app-login") << c.name;
      EXPECT_EQ(r.method, "GET") << c.name;
      EXPECT_EQ(r.timeout, std::chrono::seconds(5)) << c.name;
      EXPECT_EQ(r.maxRedirects, 0) << c.name;
      EXPECT_EQ(r.maxReply, size_t{1} << 20) << c.name;
    }
    EXPECT_EQ(probed, c.probed) << c.name;
  }
}

// An App with settings in memory, probes from a table and a browser that records addresses.
struct LoginWorld {
  std::mutex mu;
  std::map<std::string, std::string> files;
  Probes probes;
  std::vector<std::string> opened;
  bool browserWorks = true;
  // Set in each LoginWorld, so the address checks also show that the login page stays on https
  // regardless.
  std::map<std::string, std::string> env{{"ZUM_DEV_PLAIN", "1"}};

  // The hooks refer to this world's fields, so the App must not be used after the world is gone.
  // The tests declare the world first for that reason.
  std::shared_ptr<desktop::App> MakeApp() {
    desktop::Deps d;
    d.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    d.hostname = [] { return std::string("PC-1"); };
    d.version = [] { return std::string("v2.5.0"); };
    d.configFile = [] { return std::string("/home/u/.local/config.json"); };
    d.tokenFile = [] { return std::string("/home/u/.local/token"); };
    d.currentUser = d.currentName = d.accountLabel = [] { return std::string(); };
    // Reads and writes of the App's files go to the map, where SavedLastHost looks for them.
    BindMemFiles(d, mu, files);
    d.appendLine = [](const std::string&, const std::string&) {};
    d.http = probes.Fn();
    d.openURL = [this](const std::string& url) -> zum::Status {
      // Noted before the failure check, so a refused attempt is recorded as well.
      opened.push_back(url);
      if (!browserWorks) return zum::Fail("no browser");
      return {};
    };
    return desktop::App::New(std::move(d));
  }
  // Decodes the settings file itself rather than asking the App, which proves that the host was
  // written out. The marker keeps a file that was never written apart from one with an empty host.
  std::string SavedLastHost() {
    const std::string path = sys::path::Join("/home/u/.local", "desktop.json");
    return files.count(path) ? desktop::DecodeSettings(files[path]).LastHost : "<not saved>";
  }
};

// The typed text becomes alice.example.com, whose parent example.com is probed first and answers
// 302. So the parent is opened and saved, not the host that was typed.
TEST(Login, OpenLoginSavesTheResolvedHostAndOpensItsLoginPage) {
  LoginWorld w;
  w.probes.status = {{"example.com", 302}};
  auto app = w.MakeApp();
  EXPECT_EQ(ErrorText(app->OpenLogin(" https://Alice.Example.com/x ")), "");
  EXPECT_EQ(w.opened, Hosts{"https://example.com/local/app-login?from=app"});  // https even with ZUM_DEV_PLAIN
  EXPECT_EQ(app->LastHost(), "example.com");
  EXPECT_EQ(w.SavedLastHost(), "example.com");
  // Opening the page alone does not connect the App.
  EXPECT_EQ(app->GetState().Status, desktop::ConnState::Disconnected);
}

TEST(Login, OpenLoginRefusesABadHostAndAnUnreachableOneWithoutSaving) {
  LoginWorld w;
  w.probes.status = {{"example.com", 404}};
  auto app = w.MakeApp();
  EXPECT_EQ(ErrorText(app->OpenLogin("my_host.example.com")), kBadHost);
  // Must come before the second call, which does send a probe. A malformed host is refused without
  // any request.
  EXPECT_TRUE(w.probes.seen.empty());
  EXPECT_EQ(ErrorText(app->OpenLogin("example.com")), kUnreachable);
  EXPECT_TRUE(w.opened.empty());
  EXPECT_EQ(app->LastHost(), "");
  EXPECT_EQ(w.SavedLastHost(), "<not saved>");
}

// The host has two labels, the second being com:8443, so it is the only candidate. It is saved
// before the browser is tried, and a failed launch does not undo that.
TEST(Login, OpenLoginGivesTheAddressWhenNoBrowserOpensButKeepsTheHost) {
  LoginWorld w;
  w.probes.status = {{"example.com:8443", 200}};
  w.browserWorks = false;
  auto app = w.MakeApp();
  EXPECT_EQ(ErrorText(app->OpenLogin("example.com:8443")), kBrowserFailed + "https://example.com:8443/local/app-login?from=app");
  EXPECT_EQ(w.SavedLastHost(), "example.com:8443");
}

TEST(Login, PageMethodsReachOpenLoginAndLastHost) {
  LoginWorld w;
  w.probes.status = {{"example.com", 200}};
  auto app = w.MakeApp();
  auto m = app->Methods();
  // Arguments arrive as a JSON array; a number where the host text belongs gives an error instead
  // of being converted.
  auto bad = m.at("OpenLogin")(webwin::Json::array({42}));
  EXPECT_FALSE(bad);
  auto r = m.at("OpenLogin")(webwin::Json::array({"example.com"}));
  ASSERT_TRUE(r) << r.error().message;
  // Success is reported to the page as an empty string.
  EXPECT_EQ(*r, webwin::Json(""));
  auto last = m.at("LastHost")(webwin::Json::array());
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(*last, webwin::Json("example.com"));
}

}  // namespace
