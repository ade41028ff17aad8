/*
 * Exercises the update code from version texts to the hand-off script. The pure functions run
 * through tables of cases. The rest use the Fetch fixture, which notes each request and passes it
 * to the real HTTP client, while a raw loopback server plays the other side and can send
 * redirects, error pages or bodies that break off. Downloads land in a scratch folder of the
 * test's own, and the download test counts the folders in it, so its steps depend on their order.
 * User texts are compared as literals, so rewording one fails here.
 */
#include "cmd/desktop/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pkg/sys/dir.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sha256.h"
#include "pkg/sys/testing.h"
#include "pkg/testkit/rawhttp.h"

namespace {

using desktop::Ver3;

using testkit::RawHttpServer;

// A whole reply of the status with the body.
RawHttpServer::Handler answer(std::function<std::string(const std::string& target)> reply) {
  // The whole reply goes out in one send. Its bytes are not checked against its headers, which is
  // what lets a test promise more body than it delivers.
  return [reply](const std::string& target, const RawHttpServer::Send& send) { send(reply(target)); };
}

std::string response(int status, const std::string& body) { return testkit::HttpReplyBytes(status, body); }

// The zero length tells the client that no body follows, so it need not wait for one before going
// to the new address.
std::string redirect(const std::string& to) { return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n"; }

// The map is copied into the lambda, so a temporary may be passed. A missing name reads as "", the
// same as a variable set to nothing.
desktop::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UpdateVersion, ThreeNumbersByTheirLeadingDigits) {
  struct Case {
    std::string text;
    Ver3 want;
  } cases[] = {
      {"2.5.1", {2, 5, 1}},   {"v2.5.1", {2, 5, 1}},  {"2.5.1-beta", {2, 5, 1}}, {"2.5.0-rc1.7", {2, 5, 0}},
      {"2.6", {2, 6, 0}},     {"", {0, 0, 0}},        {"beta", {0, 0, 0}},        {"vv2.1", {0, 1, 0}},
      {"2.x.3", {2, 0, 3}},   {"1.2.3.4", {1, 2, 3}}, {"10.20.30", {10, 20, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::parseVer3(c.text), c.want) << c.text;

  // "2.9.9" against "2.10.0" tells numeric order from text order, where "9" would come after "1".
  // "v2.5.0" and "2.5.0" are tried both ways round: neither is less, so they count as equal and
  // offer no update to each other.
  struct Less {
    std::string a, b;
    bool less;
  } order[] = {
      {"2.9.9", "2.10.0", true},  {"2.10.0", "2.9.9", false}, {"v2.5.0", "2.5.0", false}, {"2.5.0", "v2.5.0", false},
      {"2.5.0", "2.6", true},     {"2.5.0", "", false},        {"0.0.1", "", false},       {"", "0.0.1", true},
  };
  for (const auto& c : order) EXPECT_EQ(desktop::verLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(UpdateAddresses, StaticHostAndManifestAddresses) {
  // A scheme, one final slash and a port are accepted; a path, a query or nothing left over is an
  // error.
  struct Host {
    std::string host, want;  // want empty: an error
  } hosts[] = {
      {"plat.example", "plat.example"},
      {"https://plat.example/", "plat.example"},
      {"http://plat.example:8443", "plat.example:8443"},
      {"plat.example/app", ""},
      {"plat.example?x", ""},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& c : hosts) {
    auto got = desktop::staticHost(c.host);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.host;
      // The message quotes the host as it was given, before the scheme and slash are taken off.
      EXPECT_EQ(got.error().message, "平台地址无效: \"" + c.host + "\"");
    } else {
      ASSERT_TRUE(got) << c.host;
      EXPECT_EQ(*got, c.want);
    }
  }

  // Built from DownloadHost rather than written out, so that the test also holds in a build that
  // sets another host.
  const std::string builtIn = "https://" + std::string(desktop::DownloadHost()) + "/corvane/zum-desktop/manifest.json";
  EXPECT_EQ(desktop::desktopManifestURLs(envOf({}), "https://plat.example/"),
            (std::vector<std::string>{builtIn, "https://static.plat.example/releases/local/desktop/manifest.json"}));
  // An override of nothing but blanks counts as unset, and the port is carried over into the
  // static host's address.
  EXPECT_EQ(desktop::desktopManifestURLs(envOf({{"ZUM_DESKTOP_MANIFEST", " \t "}}), "plat.example:8443"),
            (std::vector<std::string>{builtIn, "https://static.plat.example:8443/releases/local/desktop/manifest.json"}));
  // A host with a path loses only the static address; the list still has the built-in one.
  EXPECT_EQ(desktop::desktopManifestURLs(envOf({}), "plat.example/app"), std::vector<std::string>{builtIn});
  // A real override is trimmed, newline included, and replaces both addresses although the host is
  // usable.
  EXPECT_EQ(desktop::desktopManifestURLs(envOf({{"ZUM_DESKTOP_MANIFEST", " http://127.0.0.1:9/m.json\n"}}), "plat.example"),
            std::vector<std::string>{"http://127.0.0.1:9/m.json"});
}

TEST(UpdateAddresses, PackageAddressesAndFileNames) {
  // "Setup.EXE" and "a.MSI" show that case is ignored, and "?v=1.zip" that the query has no say.
  // ".gz" is not a known extension, and in the two "v1.zip" cases a slash or backslash after the
  // dot makes it part of a folder. The last text ends in ".zip" but is no HTTP address, so it gets
  // the default name. With the host "plat.example/app" the path stays unresolved.
  struct Case {
    std::string host, url, resolved, file;
  } cases[] = {
      {"https://plat.example/", "/dl/Setup.EXE", "https://static.plat.example/dl/Setup.EXE", "update.exe"},
      {"plat.example/app", "/dl/Setup.exe", "/dl/Setup.exe", "update.exe"},
      {"plat.example", "https://o.example/a.tar.gz", "https://o.example/a.tar.gz", "update.exe"},
      {"plat.example", "https://o.example/a.MSI?v=1.zip", "https://o.example/a.MSI?v=1.zip", "update.msi"},
      {"plat.example", "https://o.example/a.zip", "https://o.example/a.zip", "update.zip"},
      {"plat.example", "https://o.example/a.dmg", "https://o.example/a.dmg", "update.dmg"},
      {"plat.example", "https://o.example/a.pkg", "https://o.example/a.pkg", "update.pkg"},
      {"plat.example", "https://o.example/v1.zip/setup", "https://o.example/v1.zip/setup", "update.exe"},
      {"plat.example", "https://o.example/v1.zip\\setup", "https://o.example/v1.zip\\setup", "update.exe"},
      {"plat.example", "https://o.example/", "https://o.example/", "update.exe"},
      {"plat.example", "not an address.zip", "not an address.zip", "update.exe"},
  };
  for (const auto& c : cases) {
    const std::string got = desktop::resolvePkgURL(c.host, c.url);
    EXPECT_EQ(got, c.resolved) << c.url;
    // The name is taken from the resolved address, the one that downloadVerified hands to
    // downloadAt.
    EXPECT_EQ(desktop::pkgFileName(got), c.file) << c.url;
  }
}

TEST(UpdateManifest, DecodesTheFirstValueOnly) {
  // Besides the trailing text this has a key, "other", and a platform, "linux", that the decoder
  // does not read; neither may disturb it.
  auto m = desktop::DecodeManifest(
      R"( {"stable":"v2.6.0","min":"2.0","other":[1],"packages":{"linux":{"url":"x"},"windows":{"url":"/dl/a.exe","sha256":"AB"}}} trailing {garbage)");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->stable, "v2.6.0");
  EXPECT_EQ(m->min, "2.0");
  ASSERT_TRUE(m->windows);
  EXPECT_EQ(m->windows->url, "/dl/a.exe");
  // The digest keeps its capitals here; letter case is evened out in downloadAt, when it is
  // compared.
  EXPECT_EQ(m->windows->sha256, "AB");
  auto bare = desktop::DecodeManifest(R"({"stable":"2.6.0"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->windows);

  // The first three fail in the JSON parser, on empty, foreign and unfinished input. The array
  // fails the object check, the number 2 makes stringField throw, and the text under "windows"
  // fails its own object check. All must come out with the same prefix, whichever way they failed.
  for (std::string bad : {"", "not json", R"({"stable":)", R"(["stable"])", R"({"stable":2})", R"({"packages":{"windows":"x"}})"}) {
    auto r = desktop::DecodeManifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("升级清单解析失败: ")) << r.error().message;
  }
}

struct Fetch : ::testing::Test {
  // One entry per call of deps.http, noted before the request runs. Redirects are followed inside
  // that call and add no entry.
  std::vector<sys::HttpRequest> seen;
  desktop::UpdateDeps deps;
  sys::testing::ScratchDir tmp{"updtest"};
  void SetUp() override {
    ASSERT_FALSE(tmp.dir.empty());
    // The lambdas keep a pointer to the fixture, which lives as long as the test that calls them.
    deps.tempDir = [this] { return tmp.dir; };
    deps.http = [this](const sys::HttpRequest& r) {
      seen.push_back(r);
      return sys::HttpDo(r);
    };
  }
  // What lies directly in the scratch folder. A failed listing reads as empty, so the counts below
  // would then not match.
  std::vector<sys::DirEntry> Folders() {
    auto list = sys::ReadDir(tmp.dir);
    return list ? *list : std::vector<sys::DirEntry>{};
  }
};

TEST_F(Fetch, ManifestFailuresAreTextsForTheUser) {
  RawHttpServer srv(answer([](const std::string& target) {
    if (target == "/ok") return response(200, R"({"stable":"2.6.0"} and more)");
    if (target == "/away") return redirect("http://example.invalid/m.json");
    if (target == "/bad") return response(200, "<html>");
    // Valid JSON of a little over 2 MiB, twice the limit that fetchManifestAt sets. It can only
    // fail because of its size.
    if (target == "/huge") return response(200, R"({"stable":")" + std::string(2 << 20, '9') + R"("})");
    return response(404, "no");
  }));
  auto ok = desktop::fetchManifestAt(deps, srv.URL("/ok"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->stable, "2.6.0");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].noProxy);
  EXPECT_EQ(seen[0].maxRedirects, 10);
  // The default of UpdateDeps, 15000 ms, has to reach the request unchanged.
  EXPECT_EQ(seen[0].timeout, std::chrono::seconds(15));

  // "/away" starts on loopback, which is allowed, and is refused for where it leads; the text
  // names that target and not the first address. The ftp case shows that a loopback host alone is
  // not enough. The last case counts on nothing listening on port 1.
  struct Case {
    std::string url, want;  // want: the error's start
  } cases[] = {
      {srv.URL("/gone"), "升级清单 HTTP 404"},
      {srv.URL("/bad"), "升级清单解析失败: "},
      {srv.URL("/huge"), "升级清单解析失败: "},
      {srv.URL("/away"), "升级清单地址必须是 https：http://example.invalid/m.json"},
      {"http://example.invalid/m.json", "升级清单地址必须是 https：http://example.invalid/m.json"},
      {"ftp://127.0.0.1/m.json", "升级清单地址必须是 https：ftp://127.0.0.1/m.json"},
      {"http://127.0.0.1:1/m.json", "获取升级清单失败: "},
  };
  for (const auto& c : cases) {
    auto r = desktop::fetchManifestAt(deps, c.url);
    ASSERT_FALSE(r) << c.url;
    // Only the start is compared, as the rest may come from the parser or the system and can
    // differ between platforms.
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.url << ": " << r.error().message;
  }
  // "/away" is asked for once and its target not at all. The two addresses refused from the start
  // are absent because the check comes before the request.
  EXPECT_EQ(srv.Targets(), (std::vector<std::string>{"/ok", "/gone", "/bad", "/huge", "/away"}))
      << "no request leaves loopback";
}

TEST_F(Fetch, FirstManifestThatArrivesWins) {
  RawHttpServer srv(answer([](const std::string& target) {
    if (target == "/second") return response(200, R"({"stable":"2.7.0"})");
    return response(404, "");
  }));
  auto fetch = [this](const std::string& url) { return desktop::fetchManifestAt(deps, url); };
  // The 404 of the first address is no end: the loop goes on and the second address answers.
  auto m = desktop::fetchFirstManifest({srv.URL("/first"), srv.URL("/second")}, fetch);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->stable, "2.7.0");
  // "/second/x" is not "/second", so the server answers both with 404 and the failure has to come
  // through.
  auto last = desktop::fetchFirstManifest({srv.URL("/second/x"), srv.URL("/a")}, fetch);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "升级清单 HTTP 404");
  auto none = desktop::fetchFirstManifest({}, fetch);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "没有可用的升级清单地址");
}

TEST_F(Fetch, DownloadIsVerifiedInOnePass) {
  std::string pkg(300000, '\0');
  // The values of i * 7 repeat after 256 bytes; adding i / 251 shifts them step by step, so a
  // chunk lost, repeated or swapped would show in the digest.
  for (size_t i = 0; i < pkg.size(); ++i) pkg[i] = static_cast<char>(i * 7 + i / 251);
  const std::string digest = sys::Sha256Hex(pkg);
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  RawHttpServer srv(answer([&](const std::string& target) {
    if (target == "/pkg") return response(200, pkg);
    if (target == "/moved") return redirect("/pkg");
    // Promises 300000 bytes, the size of pkg, and sends 1000. "/cut0" below promises the same and
    // sends none.
    if (target == "/cut") return "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + pkg.substr(0, 1000);
    if (target == "/cut0") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n");
    return response(404, "missing");
  }));

  // Covers two things at once: a package reached through a relative redirect, and a digest in
  // capitals.
  auto got = desktop::downloadAt(deps, srv.URL("/moved"), upper);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(sys::path::Base(*got), "update.exe");
  const std::string dir = sys::path::Dir(*got);
  EXPECT_TRUE(sys::path::Base(dir).starts_with("corvane-update-")) << dir;
  EXPECT_EQ(sys::path::Dir(dir), tmp.dir);
  EXPECT_EQ(sys::ReadFile(*got).value_or(""), pkg);
  auto inside = sys::ReadDir(dir);
  ASSERT_TRUE(inside);
  // A single entry means that the ".part-" file was renamed and not copied.
  EXPECT_EQ(inside->size(), 1u) << "nothing but the package";
  EXPECT_TRUE(seen.back().noProxy);
  EXPECT_EQ(seen.back().maxRedirects, 10);
  EXPECT_EQ(seen.back().timeout, std::chrono::minutes(10));
  ASSERT_EQ(Folders().size(), 1u);

  // Right in length but wrong in value. The count stays at 1, the folder of the first download,
  // because a mismatch takes its own folder away.
  auto wrong = desktop::downloadAt(deps, srv.URL("/pkg"), std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "sha256 校验失败，已丢弃下载");
  EXPECT_EQ(Folders().size(), 1u) << "the mismatched download's folder is gone";
  // An empty digest does not mean "do not check"; it fails like a wrong one.
  auto empty = desktop::downloadAt(deps, srv.URL("/pkg"), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "sha256 校验失败，已丢弃下载");

  auto missing = desktop::downloadAt(deps, srv.URL("/nothing"), digest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "下载 HTTP 404");
  auto folders = Folders();
  // The good download's folder and the one left by the 404.
  ASSERT_EQ(folders.size(), 2u) << "the failed download's folder stays";
  for (const auto& f : folders) {
    const std::string d = sys::path::Join(tmp.dir, f.name);
    if (d == dir) continue;
    // If the folder can't be read, the fallback is a list with one blank entry, so the check fails
    // instead of passing as empty.
    EXPECT_TRUE(sys::ReadDir(d).value_or(std::vector<sys::DirEntry>{{}}).empty()) << "an error page is no package";
  }

  // A cut body is an interrupted download, also before its first byte; its folder stays with
  // what arrived.
  struct Cut {
    std::string target;
    size_t kept;
  } cuts[] = {{"/cut", 1000}, {"/cut0", 0}};
  for (const auto& c : cuts) {
    // Folder names are random, so the new folder is found by comparing the listings before and
    // after by name.
    auto before = Folders();
    auto cut = desktop::downloadAt(deps, srv.URL(c.target), digest);
    ASSERT_FALSE(cut) << c.target;
    EXPECT_TRUE(cut.error().message.starts_with("下载中断: ")) << c.target << ": " << cut.error().message;
    auto after = Folders();
    ASSERT_EQ(after.size(), before.size() + 1) << c.target << ": the interrupted download's folder stays";
    for (const auto& f : after) {
      if (std::any_of(before.begin(), before.end(), [&](const sys::DirEntry& b) { return b.name == f.name; })) continue;
      auto inside = sys::ReadDir(sys::path::Join(tmp.dir, f.name));
      // "/cut0" may leave no file at all, since the sink opens one when the first chunk arrives.
      ASSERT_TRUE(inside && inside->size() <= 1) << c.target;
      // An unreadable file reads as "?", which equals neither expected content. An empty folder
      // reads as "", right for "/cut0" and wrong for "/cut", where 1000 bytes must be found.
      const std::string part = inside->empty() ? "" : sys::ReadFile(sys::path::Join({tmp.dir, f.name, (*inside)[0].name})).value_or("?");
      EXPECT_EQ(part, pkg.substr(0, c.kept)) << c.target << ": the partial file holds what arrived";
    }
  }
  // Here no reply began, so the text says that the download failed and not that it was
  // interrupted.
  auto refused = desktop::downloadAt(deps, "http://127.0.0.1:1/pkg", digest);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("下载失败: ")) << refused.error().message;
}

TEST_F(Fetch, WindowsProgramsAreToldByTheirHeaders) {
  // Builds a file with the signature at offset at and that offset stored little-endian at 0x3C. At
  // least 64 bytes are made, so that the header is complete.
  auto pe = [](uint32_t at, std::string sig) {
    std::string b(std::max<size_t>(at + 4, 64), '\0');
    b[0] = 'M', b[1] = 'Z';
    for (int i = 0; i < 4; ++i) b[0x3C + i] = static_cast<char>(at >> (8 * i));
    b.replace(at, 4, sig);
    return b;
  };
  // 0x10000 needs the third offset byte, so a reader that took only two would look at 0. Cutting
  // at 0x82 leaves two of the four signature bytes, a short read. The zip is refused by its first
  // two bytes, and "MZ" alone for being shorter than a header.
  struct Case {
    const char* name;
    std::string bytes;
    bool program;
  } cases[] = {
      {"a program", pe(0x80, std::string("PE\0\0", 4)), true},
      {"a header far in", pe(0x10000, std::string("PE\0\0", 4)), true},
      {"no PE signature", pe(0x80, "NE\0\0"), false},
      {"a header past the end", pe(0x80, std::string("PE\0\0", 4)).substr(0, 0x82), false},
      {"a zip", "PK\x03\x04" + std::string(100, 'x'), false},
      {"a short file", "MZ", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const std::string path = sys::path::Join(tmp.dir, "p.bin");
    ASSERT_TRUE(sys::WriteFileAtomic(path, c.bytes));
    EXPECT_EQ(desktop::IsWindowsProgram(path), c.program) << c.name;
  }
  // A file that can't be opened is a plain false, with no error to handle.
  EXPECT_FALSE(desktop::IsWindowsProgram(sys::path::Join(tmp.dir, "none.exe")));
#ifdef _WIN32
  // The running test is itself a Windows program, which gives one real header besides the built
  // ones.
  auto self = sys::ExecutablePath();
  ASSERT_TRUE(self);
  EXPECT_TRUE(desktop::IsWindowsProgram(*self));
#endif
}

TEST_F(Fetch, HandOffWritesTheScriptAndStartsItInThePackageFolder) {
  // The whole script is spelled out, line ends included, so that changing it means changing this
  // text too.
  EXPECT_EQ(desktop::UpdaterScript(),
            "@echo off\r\nping -n 3 127.0.0.1 >nul\r\nstart \"\" \"update.exe\" /S\r\n"
            "del /f /q \"update.exe\"\r\ndel /f /q \"updater.bat\"\r\n");
  // This file is not created: dispatchWindowsUpdate looks at the package's name and folder, not at
  // its content.
  const std::string pkg = sys::path::Join(tmp.dir, "update.exe");
  std::vector<std::string> argv;
  std::string cwd;
  auto st = desktop::dispatchWindowsUpdate(pkg, "C:\\Windows\\system32\\cmd.exe",
                                           [&](const std::vector<std::string>& a, const std::string& c) -> zum::Status {
                                             // Nothing is started; the arguments are kept to be
                                             // compared below.
                                             argv = a, cwd = c;
                                             return {};
                                           });
  ASSERT_TRUE(st) << st.error().message;
  // The shell's path is passed on untouched, while the script goes by its bare name and relies on
  // the working folder checked next.
  EXPECT_EQ(argv, (std::vector<std::string>{"C:\\Windows\\system32\\cmd.exe", "/c", "updater.bat"}));
  EXPECT_EQ(cwd, tmp.dir);
  EXPECT_EQ(sys::ReadFile(sys::path::Join(tmp.dir, "updater.bat")).value_or(""), desktop::UpdaterScript());

  auto failed = desktop::dispatchWindowsUpdate(pkg, "cmd", [](const std::vector<std::string>&, const std::string&) {
    return zum::Fail("start cmd: not found");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "派发升级失败: start cmd: not found");
  // The folder "gone" does not exist. The start given here would succeed, so the failure has to
  // come from writing the script.
  auto nowhere = desktop::dispatchWindowsUpdate(sys::path::Join({tmp.dir, "gone", "update.exe"}), "cmd",
                                                [](const std::vector<std::string>&, const std::string&) { return zum::Status{}; });
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().message.starts_with("派发升级失败: ")) << nowhere.error().message;
}

}  // namespace
