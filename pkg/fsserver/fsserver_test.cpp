/*
 * Tests the file service from two sides: through requests to a handler over real folders, checking
 * status, headers and often the exact bytes of the JSON, and by calling helpers such as the
 * resolver, query parser, body limiter and sweeper directly. The dependencies built here read the
 * share list and home folder from the fixture at the time of the call, so a test can change either
 * and the next request sees it. Cases that need POSIX symbolic links or fifos are compiled only
 * off Windows.
 */
#include <gtest/gtest.h>

#include "pkg/fence/fence.h"
#include "pkg/fsserver/search.h"
#include "pkg/sys/testing.h"
#include "pkg/fsserver/testutil_test.h"
#include "pkg/sys/sha256.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fsserver::testing {

// The lambdas for shares and home capture this, so the result must not outlive the fixture. Tool
// lookup and process start are made to fail, so no real search tool runs through these members.
// currentUser stays unset, which means upload sessions have no owner, and searchTimeout keeps its
// default.
Deps ServiceTest::TestDeps() {
  Deps d;
  d.activeShares = [this] { return shares_; };
  d.expandHome = [this](const std::string& p) {
    if (p == "~") return home_;
    // The first two characters are dropped before joining, so ~/deeper/x becomes home_/deeper/x.
    // Without that the rest would start with a slash and, being absolute on POSIX, replace home_
    // in the join.
    if (p.starts_with("~/")) return U8(fs::u8path(home_) / fs::u8path(p.substr(2)));
    return p;
  };
  d.resolvePathLoose = [](const std::string& root, const std::string& path) {
    return fence::ResolvePathLoose(root, path);
  };
  d.lookPath = [](const std::string& name) -> zum::Result<std::string> { return zum::Fail("not found: " + name); };
  d.startSearch = [](const std::vector<std::string>&, const std::string&) -> zum::Result<std::unique_ptr<SearchProcess>> {
    return zum::Fail("no process");
  };
  return d;
}

namespace {

std::string jsonCT() { return "application/json; charset=utf-8"; }

// ---- replies and router ----

TEST_F(ServiceTest, NoSharesAnswersEveryPathRouteEvenWithBlankPath) {
  shares_.clear();
  const std::string want =
      "{\"error\":\"no_shares\",\"hint\":\"本机还没有共享目录：请在本机执行 zum share add "
      "\\u003c目录\\u003e（共享只能本机操作）\"}\n";
  for (std::string route : {"/ls", "/lsdir", "/fp", "/read", "/search"}) {
    // A blank path would otherwise be a 400, so this fixes the order: the check for shares comes
    // before the check of the path.
    for (std::string path : {"", "%20%20", "x"}) {
      auto r = Get(route + "?path=" + path + "&q=x");
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.body, want) << route;
      EXPECT_EQ(r.headers.Get("Content-Type"), jsonCT());
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
    }
  }
}

TEST_F(ServiceTest, BlankPathIsABadRequest) {
  for (std::string path : {"", "%20%09", "+"}) {
    auto r = Get("/ls?path=" + path);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"bad_request\",\"hint\":\"path 必填\"}\n");
  }
}

TEST_F(ServiceTest, UnknownPathIsPlain404) {
  for (std::string target : {"/nope", "/ls/", "/", "/LS"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(ServiceTest, ReadRoutesTakeAnyMethodAndTheFirstValue) {
  Write("s1/a.txt", "x");
  auto post = Get("/ls?path=" + Esc(P("s1")), "POST", "ignored body");
  EXPECT_EQ(post.status, 200);
  auto twice = Get("/ls?path=" + Esc(P("s1")) + "&path=" + Esc(P("outside")));
  EXPECT_EQ(twice.status, 200);
  // Pairs that do not parse are dropped; the good one still counts.
  auto broken = Get("/ls?path=%zz&path=" + Esc(P("s1")));
  EXPECT_EQ(broken.status, 200);
}

TEST(EncodeJSONTest, EscapesHtmlCharactersAndEndsWithLineFeed) {
  Json j{{"b", "<a & b>"}, {"a", Json::array()}};
  EXPECT_EQ(EncodeJSON(j), "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":[]}\n");
  // Byte 0xFF is never valid in UTF-8. It is replaced with U+FFFD, the three bytes EF BF BD, where
  // a plain nlohmann dump would throw by default.
  EXPECT_EQ(EncodeJSON(Json{{"k", "\xff"}}), "{\"k\":\"\xef\xbf\xbd\"}\n");
}

TEST(QueryTest, ParsesLikeAUrlQuery) {
  // A pair with a broken escape or a bare semicolon is dropped whole, while c without an equals
  // sign counts as present with an empty value. Get returns an empty string in both cases, so All
  // is used to tell them apart.
  Query q("a=1&a=2&b=x+y%21&bad=%zz&semi=1;2&c&=empty&d=");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_EQ(q.Get("bad"), "");
  EXPECT_EQ(q.Get("semi"), "");
  EXPECT_EQ(q.All("c"), (std::vector<std::string>{""}));
  EXPECT_EQ(q.Get(""), "empty");
  EXPECT_EQ(q.All("d").size(), 1u);
}

TEST(LimitBodyTest, ExactBudgetPassesOneMoreFails) {
  for (size_t size : {size_t{0}, size_t{5}, size_t{10}, size_t{11}, size_t{100}}) {
    std::string body(size, 'x');
    size_t pos = 0;
    LimitBody lb(
        [&](char* b, size_t n) -> zum::Result<size_t> {
          // At most 3 bytes come per call, so full chunks do not line up with the budget of 10 and
          // the limit has to cut inside one.
          size_t k = std::min({n, body.size() - pos, size_t{3}});
          std::copy(body.data() + pos, body.data() + pos + k, b);
          pos += k;
          return k;
        },
        10);
    std::string got;
    char buf[7];
    // Kept outside the loop because its last state is tested below: 0 means the body ended, an
    // error means the limit was passed.
    zum::Result<size_t> r;
    while ((r = lb.Read(buf, sizeof buf)) && *r > 0) got.append(buf, *r);
    if (size <= 10) {
      EXPECT_TRUE(r) << size;
      EXPECT_EQ(got, body);
      EXPECT_FALSE(lb.TooLarge());
    } else {
      ASSERT_FALSE(r) << size;
      EXPECT_EQ(r.error().message, "请求体超过大小上限");
      EXPECT_TRUE(lb.TooLarge());
      // The bytes within the budget are still handed over before the error, so 11 and 100 bytes
      // both yield 10.
      EXPECT_EQ(got.size(), 10u);
    }
  }
}

// ---- resolution ----

TEST_F(ServiceTest, ResolvesAcrossSharesAndRefusesOutside) {
  Write("s2/only2/f.txt", "x");
  auto second = Resolve(deps_, P("s2/only2"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->root, shares_[1]);
  // A relative path belongs to the first share that accepts it.
  auto rel = Resolve(deps_, "sub/new.txt");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->root, shares_[0]);
  EXPECT_EQ(rel->abs, U8(fs::u8path(shares_[0]) / "sub" / "new.txt"));
  // The third path starts inside s1 by its text and climbs out, so a plain prefix comparison would
  // accept it.
  for (std::string bad : {P("outside"), std::string("../outside"), P("s1") + "/../outside/x"}) {
    auto r = Resolve(deps_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().code, "outside_shares");
    EXPECT_EQ(r.error().hint, "路径不在任何共享目录内（已共享 2 个目录，如需访问请在本机执行 zum share add）");
  }
}

TEST_F(ServiceTest, LinksCountWhereTheyPoint) {
  Write("outside/secret.txt", "s");
  Write("s1/in/ok.txt", "k");
  ASSERT_TRUE(sys::testing::MakeLink(P("outside"), P("s1/out-link")));
  ASSERT_TRUE(sys::testing::MakeLink(P("s1/in"), P("s1/in-link")));
  // new.txt does not exist, yet the answer is 403 and not 404: the place the link leads to is
  // judged before the file's existence.
  for (std::string bad : {P("s1/out-link"), P("s1/out-link/secret.txt"), P("s1/out-link/new.txt")}) {
    auto r = Get("/read?path=" + Esc(bad));
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(r.Json()["error"], "outside_shares") << bad;
  }
  auto ok = Get("/read?path=" + Esc(P("s1/in-link/ok.txt")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "k");
  auto listed = Get("/ls?path=" + Esc(P("s1"))).Json();
  for (auto& e : listed["entries"]) {
    if (e["name"] == "out-link" || e["name"] == "in-link") {
      EXPECT_EQ(e["dir"], false);
    }
  }
}

TEST_F(ServiceTest, LetterCaseAndOtherVolumes) {
  Write("s1/Sub/f.txt", "x");
  // Only the share's own folder is written in another case here. On Windows that is the same
  // folder; elsewhere it is a different name and so lies outside.
  std::string upper = U8(base_ / "S1" / "Sub" / "f.txt");
#ifdef _WIN32
  auto r = Get("/read?path=" + Esc(upper));
  EXPECT_EQ(r.status, 200) << r.body;
  for (std::string other : {std::string("Q:\\x\\y.txt"), std::string("\\\\server\\share\\y.txt")}) {
    auto o = Get("/ls?path=" + Esc(other));
    EXPECT_EQ(o.status, 403) << other;
    EXPECT_EQ(o.Json()["error"], "outside_shares") << other;
  }
#else
  auto r = Get("/read?path=" + Esc(upper));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Json()["error"], "outside_shares");
#endif
}

TEST_F(ServiceTest, HomeExpandsAndCountsOnlyInsideAShare) {
  auto in = Resolve(deps_, "~");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->abs, shares_[0]);
  EXPECT_TRUE(Resolve(deps_, "~/deeper/x"));
  // The tilde is expanded before the share check, so a home folder gives no access of its own.
  home_ = P("outside");
  auto out = Resolve(deps_, "~");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "outside_shares");
  // "~x" is no home path: it is a relative name inside the first share.
  EXPECT_EQ(Resolve(deps_, "~x")->abs, U8(fs::u8path(shares_[0]) / "~x"));
}

TEST(WindowsNameTest, FlagsNamesWindowsWouldChange) {
  // An empty string means no problem. Device names match in either letter case and up to the first
  // dot, so Aux.tar.gz is flagged while console, com0 and lpt10 are not. A colon is accepted only
  // in the drive part, and the element .. is exempt from the rule on trailing dots.
  struct Case {
    const char* path;
    const char* bad;
  } cases[] = {
      {"C:\\S\\a.txt", ""},
      {"C:/S/dir/../b", ""},
      {"relative\\x.y", ""},
      {"\\\\server\\share\\x", ""},
      {"\\\\?\\C:\\S\\x", ""},
      {"C:\\S\\name.", "name."},
      {"C:\\S\\name \\x", "name "},
      {"C:\\S\\a.txt:secret", "a.txt:secret"},
      {"C:\\S\\a:b\\c", "a:b"},
      {"C:\\S\\con", "con"},
      {"C:\\S\\NUL.txt", "NUL.txt"},
      {"C:\\S\\Aux.tar.gz", "Aux.tar.gz"},
      {"C:\\S\\com1", "com1"},
      {"C:\\S\\LPT9.log", "LPT9.log"},
      {"C:\\S\\com0", ""},
      {"C:\\S\\console", ""},
      {"C:\\S\\lpt10", ""},
      {"sub/prn", "prn"},
  };
  for (auto& c : cases) EXPECT_EQ(WindowsNameProblem(c.path), c.bad) << c.path;
}

#ifdef _WIN32
TEST_F(ServiceTest, WindowsRefusesNamesItWouldChange) {
  for (std::string bad : {"a.txt.", "con", "x\\nul.txt", "a.txt:stream"}) {
    auto r = Get("/read?path=" + Esc(bad));
    EXPECT_EQ(r.status, 400) << bad;
    // The hint repeats the path as sent, so for x\nul.txt it shows more than the nul.txt that
    // WindowsNameProblem picks out.
    EXPECT_EQ(r.Json()["hint"], "路径含 Windows 不允许的名字: " + bad);
  }
}
#endif

// ---- sweep ----

TEST_F(ServiceTest, SweepRemovesOnlyTempFilesAtAnyDepth) {
  // What counts is a file whose name starts with .zum-tmp-: keep.zum-tmp-1 only contains it, and
  // .zum-tmp-dir is a folder, so both stay.
  Write("s1/.zum-tmp-123", "x");
  Write("s1/a/b/.zum-tmp-9", "x");
  Write("s2/c/.zum-tmp-7", "x");
  Write("s1/keep.zum-tmp-1", "x");
  Write("s1/.zum-tmp-dir/inner.txt", "x");
  Write("outside/.zum-tmp-5", "x");
#ifndef _WIN32
  // Makes the outside file reachable from s1, so its survival also shows that the sweep does not
  // go through links.
  fs::create_directory_symlink(base_ / "outside", base_ / "s1" / "ln");
#endif
  SweepTempFiles(shares_);
  EXPECT_FALSE(fs::exists(base_ / "s1/.zum-tmp-123"));
  EXPECT_FALSE(fs::exists(base_ / "s1/a/b/.zum-tmp-9"));
  EXPECT_FALSE(fs::exists(base_ / "s2/c/.zum-tmp-7"));
  EXPECT_TRUE(fs::exists(base_ / "s1/keep.zum-tmp-1"));
  EXPECT_TRUE(fs::exists(base_ / "s1/.zum-tmp-dir/inner.txt"));
  EXPECT_TRUE(fs::exists(base_ / "outside/.zum-tmp-5"));
}

TEST_F(ServiceTest, SweepGoesOnAfterAMissingShare) {
  Write("s2/.zum-tmp-1", "x");
  SweepTempFiles({P("gone"), shares_[1]});
  EXPECT_FALSE(fs::exists(base_ / "s2/.zum-tmp-1"));
}

// ---- /ls and /lsdir ----

TEST_F(ServiceTest, LsEmptyDirectoryBytes) {
  fs::create_directory(base_ / "s1" / "empty");
  auto r = Get("/ls?path=" + Esc(P("s1/empty")));
  EXPECT_EQ(r.status, 200);
  // An empty folder must give an empty array. The path goes through dump because its backslashes
  // on Windows need escaping in JSON.
  EXPECT_EQ(r.body, "{\"entries\":[],\"path\":" + nlohmann::json(P("s1/empty")).dump() + "}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), jsonCT());
}

TEST_F(ServiceTest, LsListsDirectoriesFirstThenByName) {
  Write("s1/d/bf", "hello");
  Write("s1/d/0f", "");
  fs::create_directories(base_ / "s1/d/Zd");
  fs::create_directories(base_ / "s1/d/ad");
  auto r = Get("/ls?path=" + Esc(P("s1/d")));
  ASSERT_EQ(r.status, 200);
  auto j = r.Json();
  std::vector<std::string> names;
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  // Names are ordered by byte value, where capitals come before small letters and digits before
  // both: Zd precedes ad, and 0f precedes bf.
  EXPECT_EQ(names, (std::vector<std::string>{"Zd", "ad", "0f", "bf"}));
  EXPECT_EQ(j["entries"][3]["size"], 5);
  EXPECT_EQ(j["entries"][3]["dir"], false);
  EXPECT_EQ(j["entries"][0]["dir"], true);
  // Record keys keep their declared order.
  EXPECT_TRUE(r.body.find("{\"name\":\"bf\",\"size\":5,\"dir\":false,\"mtime\":") != std::string::npos) << r.body;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(j["entries"][3]["mtime"].get<double>(), static_cast<double>(now), 120);
}

#ifndef _WIN32
TEST_F(ServiceTest, LsCaseOrderAndLinksAreNotDirectories) {
  Write("s1/d/b", "x");
  // Needs a file system that keeps A and a apart. The link leads to a folder but is sorted among
  // the files, after b.
  fs::create_directories(base_ / "s1/d/A");
  fs::create_directories(base_ / "s1/d/a");
  fs::create_directory_symlink(base_ / "s1/d/A", base_ / "s1/d/link");
  auto j = Get("/ls?path=" + Esc(P("s1/d"))).Json();
  std::vector<std::string> names;
  for (auto& e : j["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b", "link"}));
  EXPECT_EQ(j["entries"][3]["dir"], false);
}
#endif

TEST_F(ServiceTest, LsErrors) {
  Write("s1/f.txt", "x");
  auto file = Get("/ls?path=" + Esc(P("s1/f.txt")));
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.Json()["error"], "not_a_dir");
  EXPECT_EQ(file.Json()["hint"], "不是目录: " + P("s1/f.txt"));
  // A missing name still resolves inside the share, which is why this is 404 and not 403.
  auto missing = Get("/ls?path=" + Esc(P("s1/none")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "not_found");
  EXPECT_EQ(missing.Json()["hint"], "路径不存在: " + P("s1/none"));
}

TEST_F(ServiceTest, LsdirPrefixesTheSubPath) {
  Write("s1/x/y/f.txt", "abc");
  fs::create_directories(base_ / "s1/x/y/sub");
  auto r = Get("/lsdir?path=" + Esc(shares_[0] + "/") + "&dir=" + Esc("/x/y/"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["dir"], P("s1/x/y"));
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["rel"], "x/y/sub");
  EXPECT_EQ(j["entries"][1]["rel"], "x/y/f.txt");
  EXPECT_EQ(r.body.rfind("{\"dir\":", 0), 0u);
  EXPECT_TRUE(r.body.find("{\"rel\":\"x/y/f.txt\",\"size\":3,\"dir\":false,\"mtime\":") != std::string::npos);
  auto bare = Get("/lsdir?path=" + Esc(P("s1/x/y")));
  EXPECT_EQ(bare.Json()["entries"][1]["rel"], "f.txt");
  auto notDir = Get("/lsdir?path=" + Esc(P("s1")) + "&dir=x/y/f.txt");
  EXPECT_EQ(notDir.status, 400);
  EXPECT_EQ(notDir.Json()["hint"], "不是目录: " + P("s1/x/y/f.txt"));
  // path alone is inside the share, so the check has to be made on the joined result.
  auto out = Get("/lsdir?path=" + Esc(P("s1")) + "&dir=../../outside");
  EXPECT_EQ(out.Json()["error"], "outside_shares");
}

// ---- /fp ----

TEST_F(ServiceTest, FpWalksPreOrderWithCounts) {
  Write("s1/t/a/f1", "x");
  Write("s1/t/a/b/f2", "x");
  Write("s1/t/c/f3", "x");
  Write("s1/t/top", "x");
  fs::create_directories(base_ / "s1/t/e");
  // Blank, non-numeric, zero and negative limits fall back to a default that is large enough for
  // these five folders; the last value is 12 with spaces around it.
  for (std::string max : {"", "abc", "0", "-3", "%20%2012%20"}) {
    auto r = Get("/fp?path=" + Esc(P("s1/t")) + "&max=" + max);
    ASSERT_EQ(r.status, 200);
    auto j = r.Json();
    std::vector<std::string> rels;
    for (auto& d : j["dirs"]) rels.push_back(d["rel"]);
    EXPECT_EQ(rels, (std::vector<std::string>{"", "a", "a/b", "c", "e"})) << max;
    // n counts direct entries of both kinds: a, c, e and top make 4, and a holds b and f1.
    EXPECT_EQ(j["dirs"][0]["n"], 4);
    EXPECT_EQ(j["dirs"][1]["n"], 2);
    EXPECT_EQ(j["capped"], false);
    EXPECT_EQ(j["truncated"], false);
    EXPECT_EQ(j["incomplete"], false);
    EXPECT_EQ(j["readErrors"], 0);
    EXPECT_EQ(r.body.rfind("{\"capped\":false,\"dirs\":[{\"rel\":\"\",\"n\":4,\"mt\":", 0), 0u) << r.body;
  }
  auto one = Get("/fp?path=" + Esc(P("s1/t")) + "&max=1").Json();
  EXPECT_EQ(one["dirs"].size(), 1u);
  EXPECT_EQ(one["capped"], true);
  EXPECT_EQ(one["truncated"], true);
  // One folder with a limit of one is not capped: the flag needs a further folder that was left
  // out.
  auto leaf = Get("/fp?path=" + Esc(P("s1/t/e")) + "&max=1").Json();
  EXPECT_EQ(leaf["dirs"].size(), 1u);
  EXPECT_EQ(leaf["capped"], false);
  EXPECT_GT(leaf["dirs"][0]["mt"].get<int64_t>(), 1500000000);  // an empty folder takes its own time
}

#ifndef _WIN32
TEST_F(ServiceTest, FpNeverFollowsLinks) {
  Write("outside/deep/x", "x");
  fs::create_directories(base_ / "s1/t");
  fs::create_directory_symlink(base_ / "outside", base_ / "s1/t/ln");
  auto j = Get("/fp?path=" + Esc(P("s1/t"))).Json();
  EXPECT_EQ(j["dirs"].size(), 1u);
  EXPECT_EQ(j["dirs"][0]["n"], 1);
}
#endif

// ---- /read ----

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(ServiceTest, ReadSlicesAndHeaders) {
  std::string data = bytes(3 * 1024 * 1024);
  Write("s1/big.bin", data);
  std::string q = "/read?path=" + Esc(P("s1/big.bin"));
  // The file has 3145728 bytes and one reply carries at most 2097152. Truncated means that this
  // cap cut the answer, not that the file goes on: len=100 is not truncated, and from offset
  // 1048576 exactly 2097152 bytes remain, so that case is not either. An offset equal to the size
  // gives an empty 200.
  struct Case {
    std::string params;
    size_t offset, len;
    bool truncated;
  } cases[] = {
      {"", 0, 2097152, true},
      {"&len=100", 0, 100, false},
      {"&len=0", 0, 0, false},
      {"&offset=10&len=5", 10, 5, false},
      {"&offset=%2B10&len=5", 10, 5, false},
      {"&offset=3145000", 3145000, 3145728 - 3145000, false},
      {"&offset=3145728", 3145728, 0, false},
      {"&len=99999999", 0, 2097152, true},
      {"&offset=1048576&len=99999999", 1048576, 2097152, false},
  };
  for (auto& c : cases) {
    auto r = Get(q + c.params);
    ASSERT_EQ(r.status, 200) << c.params << r.body;
    EXPECT_EQ(r.body, data.substr(c.offset, c.len)) << c.params;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.len));
    EXPECT_EQ(r.headers.Get("X-Content-Size"), "3145728");
    EXPECT_EQ(r.headers.Get("X-Content-Sha256"), sys::Sha256Hex(data.substr(c.offset, c.len)));
    EXPECT_EQ(r.headers.Get("X-Content-Truncated"), c.truncated ? "1" : "") << c.params;
    EXPECT_EQ(r.headers.Get("X-Content-Max-Len"), c.truncated ? "2097152" : "") << c.params;
  }
}

TEST_F(ServiceTest, ReadErrors) {
  Write("s1/f.txt", "0123456789");
  fs::create_directories(base_ / "s1/dir");
  std::string f = Esc(P("s1/f.txt"));
  // The file has 10 bytes, so offset 11 is the first one refused; 10 is accepted below. The
  // 20-digit offset does not fit 64 bits and is reported as malformed, not as out of range.
  struct Case {
    std::string target;
    int status;
    std::string code, hint;
  } cases[] = {
      {"/read?path=" + f + "&offset=11", 400, "offset_out_of_range", "offset 11 超出文件大小 10"},
      {"/read?path=" + f + "&offset=-1", 400, "bad_offset", "offset 必须是非负整数"},
      {"/read?path=" + f + "&offset=x", 400, "bad_offset", "offset 必须是非负整数"},
      {"/read?path=" + f + "&offset=99999999999999999999", 400, "bad_offset", "offset 必须是非负整数"},
      {"/read?path=" + f + "&len=-5", 400, "bad_len", "len 必须是非负整数"},
      {"/read?path=" + f + "&len=1.5", 400, "bad_len", "len 必须是非负整数"},
      {"/read?path=" + Esc(P("s1/dir")), 400, "is_dir", "是目录，请用 /ls 列目录或 /get 取整包"},
      {"/read?path=" + Esc(P("s1/none")), 404, "not_found", "路径不存在: " + P("s1/none")},
  };
  for (auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, EncodeJSON(Json{{"error", c.code}, {"hint", c.hint}})) << c.target;
  }
  auto empty = Get("/read?path=" + f + "&offset=10");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.Get("X-Content-Sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

#ifndef _WIN32
TEST_F(ServiceTest, ReadRefusesAFifoWithoutWaiting) {
  // Opening a fifo for reading normally blocks until a writer appears, and there is none here, so
  // a plain open would hang the test.
  ASSERT_EQ(::mkfifo(P("s1/fifo").c_str(), 0600), 0);
  auto r = Get("/read?path=" + Esc(P("s1/fifo")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, EncodeJSON(Json{{"error", "not_a_file"}, {"hint", "不是普通文件: " + P("s1/fifo")}}));
}

TEST_F(ServiceTest, ReadFollowsALinkInsideTheShare) {
  Write("s1/t.txt", "abc");
  fs::create_symlink(base_ / "s1/t.txt", base_ / "s1/l.txt");
  auto r = Get("/read?path=" + Esc(P("s1/l.txt")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc");
}
#endif

}  // namespace
}  // namespace fsserver::testing
