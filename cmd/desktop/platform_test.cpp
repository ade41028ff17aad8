/*
 * Pins down the requests the platform client builds, its choice of scheme and its reading of the
 * token, without a network. World supplies the environment, the files and the transport from
 * memory, and the tests compare what reached the transport, or what a method returned, with
 * expected values. Only the first test touches the disk, because PostFile takes a real
 * sys::FileReader. Table rows each get a fresh World, so one row's requests and settings cannot
 * leak into the next.
 */
#include "cmd/desktop/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

using desktop::Platform;
using desktop::PlatformCreds;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A platform client whose transport records each request and answers 200.
struct World {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  std::vector<sys::HttpRequest> seen;

  // The callbacks hold this World's address, so it must outlive the client and stay where it is.
  // They look into the maps when called, not when the client is made.
  Platform Client(bool withTokenFile = true) {
    desktop::PlatformDeps d;
    // An unset variable reads as "". The count check keeps operator[] from adding an entry.
    d.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    d.http = [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      seen.push_back(r);
      return sys::HttpResponse{200, "{}", false};
    };
    // Without a token file both functions stay empty, which leads Token() into its early return.
    if (withTokenFile) {
      d.readFile = [this](const std::string& p) -> zum::Result<std::string> {
        if (!files.count(p)) return zum::Fail("no such file");
        return files[p];
      };
      // The token test stores its content under this same path.
      d.tokenFile = [] { return std::string("/home/u/.local/token"); };
    }
    return Platform(std::move(d));
  }
};

TEST(Platform, EveryCallFormSendsTheTokenToTheHostWithoutFollowingRedirects) {
  sys::testing::ScratchDir scratch{"zumplat"};
  const std::string path = sys::path::Join(scratch.dir, "a.bin");
  // "hello" is 5 bytes long, the length given to PostFile below and expected in bodyLength.
  ASSERT_TRUE(sys::WriteFileAtomic(path, "hello"));
  auto opened = sys::FileReader::Open(path);
  ASSERT_TRUE(opened);
  const sys::FileReader& file = *opened;
  struct Row {
    const char* name;
    // Each row holds its own call, so one set of checks covers all the methods.
    std::function<zum::Result<sys::HttpResponse>(const Platform&)> call;
    std::string method, url, body;
    Headers headers;
    std::chrono::milliseconds limit;
    bool streamed = false;
  };
  const PlatformCreds to{"h.example", "tok"};
  const std::vector<Row> rows = {
      {"get", [&](const Platform& p) { return p.Get(to, "/api/local/sessions", std::chrono::seconds(30)); }, "GET",
       "https://h.example/api/local/sessions", "", Headers{{"Authorization", "Bearer tok"}}, std::chrono::seconds(30)},
      {"json", [&](const Platform& p) { return p.PostJSON(to, "/api/x", R"({"a":1})", std::chrono::seconds(60)); }, "POST",
       "https://h.example/api/x", R"({"a":1})",
       Headers{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}, std::chrono::seconds(60)},
      {"file", [&](const Platform& p) { return p.PostFile(to, "/api/up?name=a", file, 5, std::chrono::minutes(30)); },
       "POST", "https://h.example/api/up?name=a", "",
       Headers{{"Authorization", "Bearer tok"}, {"Content-Type", "application/octet-stream"}}, std::chrono::minutes(30), true},
      // The token exchange is the one request without a token.
      {"no token",
       [](const Platform& p) { return p.PostJSON({"h.example", ""}, "/api/local/token", "{}", std::chrono::seconds(15)); },
       "POST", "https://h.example/api/local/token", "{}", Headers{{"Content-Type", "application/json"}},
       std::chrono::seconds(15)},
  };
  for (const auto& r : rows) {
    World w;
    ASSERT_TRUE(r.call(w.Client())) << r.name;
    ASSERT_EQ(w.seen.size(), 1u) << r.name;
    const auto& req = w.seen[0];
    EXPECT_EQ(req.method, r.method) << r.name;
    EXPECT_EQ(req.url, r.url) << r.name;
    EXPECT_EQ(req.body, r.body) << r.name;
    EXPECT_EQ(req.headers, r.headers) << r.name;
    EXPECT_EQ(req.timeout, r.limit) << r.name;
    // Only the file row streams. Its body is expected to be empty, since the content travels by
    // pointer and length.
    EXPECT_EQ(req.bodyFile != nullptr, r.streamed) << r.name;
    EXPECT_EQ(req.bodyLength, r.streamed ? 5u : 0u) << r.name;
    EXPECT_EQ(req.maxReply, desktop::kPlatformReplyLimit) << r.name;
    EXPECT_EQ(req.maxRedirects, 0) << r.name;
  }
}

TEST(Platform, PlainHTTPOnlyWhenTheDevVariableIsExactlyOne) {
  // nullopt leaves the variable unset. The " 1" row shows that the value is compared without
  // trimming.
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, "https://h.example"}, {"1", "http://h.example"}, {"0", "https://h.example"},
      {" 1", "https://h.example"},         {"true", "https://h.example"}};
  for (const auto& [value, want] : rows) {
    World w;
    if (value) w.env["ZUM_DEV_PLAIN"] = *value;
    EXPECT_EQ(w.Client().BaseURL("h.example"), want) << value.value_or("(unset)");
  }
}

TEST(Platform, ARequestBuiltElsewhereGetsTheSameLimitAndRedirectRule) {
  World w;
  sys::HttpRequest req;
  req.method = "POST";
  req.url = "https://h.example/api/connectors/oauth/device-callback";
  // Both values differ from what Send sets, so the test fails if the caller's survive: 64 MiB must
  // become 1 MiB, and 10 redirects must become 0.
  req.maxReply = 64 << 20;
  req.maxRedirects = 10;
  ASSERT_TRUE(w.Client().Send(req));
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].url, req.url);
  EXPECT_EQ(w.seen[0].maxReply, desktop::kPlatformReplyLimit);
  EXPECT_EQ(w.seen[0].maxRedirects, 0);
}

TEST(Platform, TheTokenIsTheFilesTrimmedContentAndBlankMeansNone) {
  // nullopt makes the read itself fail, while the blank rows read a file that exists. All of them
  // must give "".
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, ""}, {"", ""}, {" \r\n\t", ""}, {"tok", "tok"}, {" tok-1\n", "tok-1"}};
  for (const auto& [content, want] : rows) {
    World w;
    if (content) w.files["/home/u/.local/token"] = *content;
    EXPECT_EQ(w.Client().Token(), want) << content.value_or("(missing)");
  }
  // The file is present here, so an empty token can only come from the functions that were left
  // out.
  World w;
  w.files["/home/u/.local/token"] = "tok";
  EXPECT_EQ(w.Client(false).Token(), "");  // a client without a token file
}

}  // namespace
