// Downloads, checksums, watches, writes, tree uploads and upload sessions through the router.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <random>

#include "pkg/fence/fence.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/testutil_test.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sha256.h"
#include "pkg/sys/testing.h"

namespace fsserver::testing {
namespace {

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison.
// Binary mode keeps line ends as they are on disk.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Serves both directions: MakeTgz packs these and ReadTgz returns them. The default mode lets a
// test give just type, name and data.
struct TarEntry {
  char type;
  std::string name;
  std::string data;
  int64_t mode = 0644;
};

// Bytes run from the tar writer through the gzip writer into out. An empty list still gives a
// well-formed archive, which tests use when only the target of an upload matters.
std::string MakeTgz(const std::vector<TarEntry>& es) {
  std::string out;
  tarball::GzipWriter gz([&](std::string_view d) -> zum::Status {
    out.append(d);
    return {};
  });
  tarball::Writer tw([&](std::string_view d) { return gz.Write(d); });
  for (auto& e : es) {
    tarball::Header h;
    h.type = e.type;
    h.name = e.name;
    // The header's size is taken from the data, so the two cannot disagree whatever the entry's
    // type.
    h.size = static_cast<int64_t>(e.data.size());
    h.mode = e.mode;
    EXPECT_TRUE(tw.WriteHeader(h));
    EXPECT_TRUE(tw.Write(e.data));
  }
  // The tar writer is closed first, because its end marker still has to pass through the gzip
  // writer.
  EXPECT_TRUE(tw.Close());
  EXPECT_TRUE(gz.Close());
  return out;
}

// Unpacks an archive held in memory. On a broken stream the entries read so far are returned and
// complete stays false, so a test that cares about truncation must pass the pointer and check it.
std::vector<TarEntry> ReadTgz(const std::string& data, bool* complete = nullptr) {
  size_t pos = 0;
  tarball::GzipReader gz([&](char* b, size_t n) -> zum::Result<size_t> {
    // Once data is used up k is 0, which tells the gzip reader that its input has ended.
    size_t k = std::min(n, data.size() - pos);
    std::copy_n(data.data() + pos, k, b);
    pos += k;
    return k;
  });
  tarball::Reader tr([&](char* b, size_t n) { return gz.Read(b, n); });
  std::vector<TarEntry> out;
  if (complete) *complete = false;
  for (;;) {
    auto h = tr.Next();
    // A failed result means a damaged stream and returns early. A successful but empty one is the
    // proper end of the archive and leads to complete being set.
    if (!h) return out;
    if (!*h) break;
    TarEntry e{(*h)->type, (*h)->name, {}, (*h)->mode};
    char buf[4096];
    for (;;) {
      auto n = tr.Read(buf, sizeof buf);
      // A read error ends the entry's data just as its end does, and the entry is kept with what
      // arrived.
      if (!n || *n == 0) break;
      e.data.append(buf, *n);
    }
    out.push_back(e);
  }
  if (complete) *complete = true;
  return out;
}

// Fixture for the routes: it keeps the setup of ServiceTest and swaps in the real path resolver,
// so the link tests exercise the confinement the program uses.
class Routes2Test : public ServiceTest {
 protected:
  // The program's own confinement, which sees links the way each target has them.
  Deps TestDeps() override {
    Deps d = ServiceTest::TestDeps();
    d.resolvePathLoose = [](const std::string& root, const std::string& path) {
      return fence::ResolvePathLoose(root, path);
    };
    return d;
  }
  // Get takes the method as an argument, so a POST is the same call with another verb and a body.
  Reply Post(const std::string& target, std::string body = {}) { return Get(target, "POST", std::move(body)); }
  std::string S1(const std::string& rel) { return P("s1/" + rel); }
};

// ---- /get ----

TEST(ParseRange, Table) {
  // A null err means the header is accepted. With err set, start, end and partial are not
  // compared.
  struct Case {
    const char* header;
    int64_t size;
    int64_t start, end;
    bool partial;
    const char* err;
  };
  // Both ends are inclusive. For 1000 bytes "bytes=-10" starts at 1000 - 10 = 990 and ends at 999,
  // while "bytes=-5000" is cut to start at 0. Several ranges, another unit, a capital B or a lone
  // dash fall back to the whole file with partial false. An empty file gives end -1, an inclusive
  // range without bytes.
  const Case cases[] = {
      {"bytes=0-99", 1000, 0, 99, true, nullptr},
      {"bytes=990-", 1000, 990, 999, true, nullptr},
      {"bytes=-10", 1000, 990, 999, true, nullptr},
      {"bytes=-5000", 1000, 0, 999, true, nullptr},
      {"bytes=100-5000", 1000, 100, 999, true, nullptr},
      {"bytes= 5 - 7 ", 1000, 5, 7, true, nullptr},
      {"bytes=1000-", 1000, 0, 0, false, "起始位置超出文件大小 1000"},
      {"bytes=-1-", 1000, 0, 0, false, "非法 Range"},
      {"bytes=-5-9", 1000, 0, 0, false, "非法 Range"},
      {"bytes=x-", 1000, 0, 0, false, "起始位置超出文件大小 1000"},
      {"bytes=50-10", 1000, 0, 0, false, "非法 Range"},
      {"bytes=-0", 1000, 0, 0, false, "非法 Range"},
      {"bytes=5-x", 1000, 0, 0, false, "非法 Range"},
      {"bytes=0-1,5-6", 1000, 0, 999, false, nullptr},
      {"items=0-1", 1000, 0, 999, false, nullptr},
      {"Bytes=0-1", 1000, 0, 999, false, nullptr},
      {"bytes=5", 1000, 0, 999, false, nullptr},
      {"bytes=-", 1000, 0, 999, false, nullptr},
      {"bytes=0-1", 0, 0, -1, false, nullptr},
      {"", 1000, 0, 999, false, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseRange(c.header, c.size);
    // A refused header has no range to look at, so the row ends after its message is compared.
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->partial, c.partial);
  }
}

TEST_F(Routes2Test, GetFileWithRanges) {
  std::string data;
  // The content cycles through 26 letters, so a slice that starts one byte off does not match.
  for (int i = 0; i < 1000; i++) data.push_back(static_cast<char>('a' + i % 26));
  Write("s1/f.bin", data);
  // Builds the request by hand to add a Range header, and runs a fresh pipe and server thread for
  // each call.
  auto call = [&](const std::string& range) {
    auto [client, server] = memhttp::Pipe();
    // The captures are evaluated on the test's thread, so the handler is complete before the
    // server thread starts.
    std::thread srv([s = server, h = H()] { memhttp::Serve(s, h); });
    memhttp::ClientRequest req;
    req.method = "GET";
    req.target = "/get?path=" + Esc(S1("f.bin"));
    req.host = "local.fs";
    // Each pipe carries a single exchange, and this asks the server to end the connection after
    // it.
    req.headers.Set("Connection", "close");
    if (!range.empty()) req.headers.Set("Range", range);
    Reply out;
    auto res = memhttp::RoundTrip(client, std::move(req));
    EXPECT_TRUE(res);
    if (res) {
      out.status = (*res)->status;
      out.headers = (*res)->headers;
      // The body has to be read while the client end is still open, since it arrives through the
      // pipe.
      out.body = memhttp::ReadAll(**res).value_or("");
    }
    // Closing comes before the join: if the request failed, the server thread could otherwise wait
    // for input forever and the join with it.
    client->Close();
    srv.join();
    return out;
  };
  auto whole = call("");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
  EXPECT_EQ(whole.headers.Get("X-Content-Size"), "1000");
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/octet-stream");
  auto part = call("bytes=0-99");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(part.body, data.substr(0, 100));
  // A suffix longer than the file covers all of it, yet the answer is still 206 with a
  // Content-Range, not 200.
  auto suffix = call("bytes=-5000");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.headers.Get("Content-Range"), "bytes 0-999/1000");
  // The first valid offset past the end is 1000 itself. The 416 reply gives the size in
  // Content-Range, so a client can correct its request.
  auto bad = call("bytes=1000-");
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.headers.Get("Content-Range"), "bytes */1000");
  EXPECT_EQ(bad.Json()["error"], "range_not_satisfiable");
  EXPECT_EQ(bad.Json()["hint"], "起始位置超出文件大小 1000");
  // Two ranges are not served as parts: the reply is the whole file with 200.
  auto two = call("bytes=0-1,3-4");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.body.size(), 1000u);

  // Zero bytes is the edge where a range of first to last byte does not exist. The route must
  // still answer 200.
  Write("s1/empty", "");
  auto empty = Get("/get?path=" + Esc(S1("empty")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
}

TEST_F(Routes2Test, GetFolderAsTarGzip) {
  Write("s1/d/a.txt", "A");
  Write("s1/d/sub/b.txt", "BB");
  Write("s1/d/中文.txt", "zh");
  // No file's path mentions this folder, so it reaches the archive only if folders get entries of
  // their own.
  fs::create_directories(base_ / "s1/d/empty");
  auto r = Get("/get?path=" + Esc(S1("d")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-tar");
  EXPECT_EQ(r.headers.Get("X-Archive-Format"), "tar+gzip");
  EXPECT_EQ(r.headers.Get("X-Tree-Files"), "1");
  bool complete = false;
  auto es = ReadTgz(r.body, &complete);
  // The list of names alone would not reveal a stream cut off after the last entry.
  EXPECT_TRUE(complete);
  std::vector<std::string> names;
  for (auto& e : es) names.push_back(e.name);
  // The order is fixed: names sort by their bytes, a folder comes right before its content, and
  // the Chinese name comes last because its UTF-8 bytes lie above ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "empty/", "sub/", "sub/b.txt", "中文.txt"}));
  ASSERT_EQ(es.size(), 5u);
  EXPECT_EQ(es[0].type, tarball::kTypeReg);
  EXPECT_EQ(es[0].data, "A");
  EXPECT_EQ(es[1].type, tarball::kTypeDir);
  EXPECT_EQ(es[3].data, "BB");
  EXPECT_EQ(es[4].data, "zh");
  EXPECT_NE(r.body.size(), 0u);
}

TEST_F(Routes2Test, GetFolderNeverFollowsLinks) {
  Write("s1/d/a.txt", "A");
  Write("outside/secret/x.txt", "secret");
  // The link sits inside the share but leads to a folder outside of it, so following it would put
  // x.txt into the archive.
  ASSERT_TRUE(sys::testing::MakeLink(P("outside/secret"), S1("d/ln")));
  auto r = Get("/get?path=" + Esc(S1("d")));
  ASSERT_EQ(r.status, 200);
  auto es = ReadTgz(r.body);
  // Runs before the count is asserted, so a leaked file is reported by name.
  for (auto& e : es) EXPECT_EQ(e.name.find("x.txt"), std::string::npos) << e.name;
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].name, "ln");
  EXPECT_EQ(es[1].type, tarball::kTypeSymlink);
}

// Whatever the listing says (Wine shows a link to a file made on the Linux side as that file),
// a link in a downloaded folder goes into the archive as a link, without anything of what it
// leads to, inside the shares or out of them.
TEST_F(Routes2Test, GetFolderPacksEveryLinkAsALink) {
  Write("s1/d/a.txt", "A");
  Write("s1/d/in.txt", "inside");
  Write("outside/secret.txt", "secret");
  Write("outside/dir/x.txt", "secret");
  // Three cases: a link to a file outside the shares, one to a folder outside, and one to a file
  // inside. The third shows that even a permitted target is not packed through its link.
  ASSERT_TRUE(sys::testing::MakeLink(P("outside/secret.txt"), S1("d/file-out")));
  ASSERT_TRUE(sys::testing::MakeLink(P("outside/dir"), S1("d/dir-out")));
  ASSERT_TRUE(sys::testing::MakeLink(S1("d/in.txt"), S1("d/file-in")));
  auto r = Get("/get?path=" + Esc(S1("d")));
  ASSERT_EQ(r.status, 200);
  bool complete = false;
  auto es = ReadTgz(r.body, &complete);
  EXPECT_TRUE(complete);
  struct Want {
    const char* name;
    char type;
    const char* data;
  };
  const Want want[] = {
      {"a.txt", tarball::kTypeReg, "A"},          {"dir-out", tarball::kTypeSymlink, ""},
      {"file-in", tarball::kTypeSymlink, ""},     {"file-out", tarball::kTypeSymlink, ""},
      {"in.txt", tarball::kTypeReg, "inside"},
  };
  // Must be an assertion that stops the test, because the loop below indexes want by the size of
  // es.
  ASSERT_EQ(es.size(), std::size(want));
  for (size_t i = 0; i < es.size(); i++) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(es[i].name, want[i].name);
    EXPECT_EQ(es[i].type, want[i].type);
    EXPECT_EQ(es[i].data, want[i].data);
  }
  // The routes that take the link's path refuse it alike.
  for (auto route : {"/read", "/sha", "/get"}) {
    // The archive may name the link, but asking for its path directly means asking for its target,
    // which lies outside the shares.
    auto one = Get(std::string(route) + "?path=" + Esc(S1("d/file-out")));
    EXPECT_EQ(one.status, 403) << route;
    EXPECT_EQ(one.Json()["error"], "outside_shares") << route;
  }
}

#ifndef _WIN32
// Opening a FIFO for reading waits until a writer appears, so a route that opened it before
// looking at its type would hang instead of answering 400.
TEST_F(Routes2Test, GetAndShaRefuseFifo) {
  ASSERT_EQ(::mkfifo(S1("p").c_str(), 0600), 0);
  for (auto route : {"/get", "/sha"}) {
    auto r = Get(std::string(route) + "?path=" + Esc(S1("p")));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.Json()["error"], "not_a_file");
    EXPECT_EQ(r.Json()["hint"], "不是普通文件或目录: " + S1("p"));
  }
  Write("s1/d/f", "x");
  ASSERT_EQ(::mkfifo(S1("d/p").c_str(), 0600), 0);
  // Inside a folder the FIFO is no error: it goes in as an entry of its own type. "f" sorts before
  // "p", so it is the second one.
  auto es = ReadTgz(Get("/get?path=" + Esc(S1("d"))).body);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].type, tarball::kTypeFifo);
}
#endif

// ---- /sha ----

TEST_F(Routes2Test, ShaCachedUntilFileChanges) {
  Write("s1/f", "hello");
  auto first = Get("/sha?path=" + Esc(S1("f"))).Json();
  EXPECT_EQ(first["cached"], false);
  EXPECT_EQ(first["sha256"], sys::Sha256Hex("hello"));
  EXPECT_EQ(first["size"], 5);
  EXPECT_EQ(first["path"], S1("f"));
  EXPECT_EQ(Get("/sha?path=" + Esc(S1("f"))).Json()["cached"], true);
  // Content and size stay the same and only the modification time moves, to 1600000000 seconds in
  // nanoseconds. That alone must make the cached hash stale.
  ASSERT_TRUE(sys::testing::SetModTime(S1("f"), 1000000000LL * 1600000000));
  EXPECT_EQ(Get("/sha?path=" + Esc(S1("f"))).Json()["cached"], false);
  // A folder has no single content hash, so it is refused with a hint that points to /fp.
  auto dir = Get("/sha?path=" + Esc(P("s1")));
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.Json()["error"], "not_a_file");
  EXPECT_EQ(dir.Json()["hint"], "是目录，请用 /fp 看目录指纹");
}

// ---- /watch ----

TEST_F(Routes2Test, WatchRefusesFile) {
  Write("s1/f", "x");
  auto r = Get("/watch?path=" + Esc(S1("f")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "not_a_dir");
  EXPECT_EQ(r.Json()["hint"], "watch 只支持目录: " + S1("f"));
}

TEST_F(Routes2Test, WatchTreeWithFakeClock) {
  Write("s1/w/a", "1");
  // Time stands still except when the fake sleep moves it, so the test can count waits of a minute
  // without spending one.
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::chrono::milliseconds> slept;
  std::function<void()> onSleep;
  WatchClock clock{[&](std::chrono::milliseconds d) {
                     slept.push_back(d);
                     now += d;
                     // The hook runs in the middle of a wait, after WatchTree has taken its first
                     // digest, which is when a change must happen to be noticed.
                     if (onSleep) onSleep();
                     return true;
                   },
                   [&] { return now; }};
  // Quiet tree: maxwait 1, interval 3 answers unchanged after one interval.
  auto quiet = WatchTree(S1("w"), 3, 1, clock);
  ASSERT_TRUE(quiet);
  EXPECT_EQ((*quiet)["changed"], false);
  // The interval is not shortened to fit maxwait: a single sleep of 3 s goes past the limit of 1 s
  // and ends the watch.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(3)});
  EXPECT_EQ((*quiet)["digest"].get<std::string>().size(), 64u);
  // maxwait above 60 counts as 60; interval 0 as 3.
  slept.clear();
  auto capped = WatchTree(S1("w"), 0, 500, clock);
  ASSERT_TRUE(capped);
  // Twenty sleeps of 3 s reach exactly 60 s, which is not yet past the limit. The 21st gets to 63
  // s and ends the watch.
  EXPECT_EQ(slept.size(), 21u);
  // A change is answered at the next check.
  slept.clear();
  onSleep = [&] { Write("s1/w/new", "n"); };
  auto changed = WatchTree(S1("w"), 100, 0, clock);
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["changed"], true);
  // An interval of 100 is cut to 30 s, and one sleep is enough because the first check already
  // sees the new file.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
  // The request ended while waiting: no reply.
  WatchClock ended{[](std::chrono::milliseconds) { return false; }, [&] { return now; }};
  // A sleep that returns false means the request is over, and WatchTree then gives an empty
  // result, not an "unchanged" one.
  EXPECT_FALSE(WatchTree(S1("w"), 1, 1, ended));
}

// The platform ends the stream (or the client goes away) while the watch waits: the handler
// returns at once and writes nothing.
TEST_F(Routes2Test, WatchEndsWhenItsStreamCloses) {
  Write("s1/w/a", "1");
  for (bool closeServerEnd : {true, false}) {
    SCOPED_TRACE(closeServerEnd ? "server end closed" : "client end closed");
    auto [client, server] = memhttp::Pipe();
    std::thread srv([s = server, h = H()] { memhttp::Serve(s, h); });
    // The request is written raw and no reply is awaited, since none is expected to come.
    ASSERT_TRUE(client->Write("GET /watch?path=" + Esc(S1("w")) +
                              "&interval=30&maxwait=60 HTTP/1.1\r\nHost: local.fs\r\n\r\n"));
    // Gives the handler time to take its first digest and reach the wait, so that the close
    // interrupts a wait and not the start of the request.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto start = std::chrono::steady_clock::now();
    (closeServerEnd ? server : client)->Close();
    srv.join();
    // With an interval of 30 s, finishing within 10 s shows that the wait was cut short and did
    // not just run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The client can check for silence only while its own end is open. A read of 0 bytes is the
    // end of the stream with nothing written before it.
    if (closeServerEnd) {
      char buf[64];
      auto n = client->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 0u) << std::string(buf, *n);
    }
    client->Close();
  }
}

TEST_F(Routes2Test, TreeDigestTruncates) {
  for (int i = 0; i < 5; i++) Write("s1/t/f" + std::to_string(i), "x");
  EXPECT_FALSE(TreeDigest(S1("t")).truncated);
  // The tree holds five files and the limit is 4, so the walk has to stop early and say so.
  EXPECT_TRUE(TreeDigest(S1("t"), 4).truncated);
  auto before = TreeDigest(S1("t")).hex;
  // The size goes from 1 to 12 bytes, so the digest changes even if the file system's clock gives
  // both writes the same time.
  Write("s1/t/f0", "changed size");
  EXPECT_NE(TreeDigest(S1("t")).hex, before);
}

// ---- /write /mkdir /mv /rm ----

TEST_F(Routes2Test, WriteRoute) {
  // An empty body is a valid write and creates an empty file.
  auto empty = Post("/write?path=" + Esc(S1("e.txt")));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Json()["bytes"], 0);
  EXPECT_EQ(empty.Json()["op"], "write");
  EXPECT_TRUE(fs::exists(base_ / "s1/e.txt"));
  auto r = Post("/write?path=" + Esc(S1("f.txt")), "content");
  EXPECT_EQ(r.Json()["bytes"], 7);
  EXPECT_EQ(Slurp(base_ / "s1/f.txt"), "content");
  auto dir = Post("/write?path=" + Esc(P("s1")), "x");
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(dir.Json()["error"], "is_dir");
  // /write does not create missing parent folders. It fails before anything is stored.
  auto missing = Post("/write?path=" + Esc(S1("nope/f.txt")), "x");
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.Json()["error"], "temp_failed");
  EXPECT_EQ(Get("/write?path=" + Esc(S1("f.txt"))).status, 405);
  // A read-only file is replaced.
  fs::permissions(base_ / "s1/f.txt", fs::perms::owner_read);
  auto ro = Post("/write?path=" + Esc(S1("f.txt")), "new");
  EXPECT_EQ(ro.status, 200) << ro.body;
  EXPECT_EQ(Slurp(base_ / "s1/f.txt"), "new");
  // Runs after both good and refused writes, so none of them may leave its temporary file behind.
  for (auto& e : fs::directory_iterator(base_ / "s1"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zum-tmp-")) << e.path();
}

TEST_F(Routes2Test, WriteBodyBudget) {
  Write("s1/t", "old");
  // Makes a body reader over a string. Text and position sit in shared pointers, so they outlive
  // this call and copies of the reader continue from the same place.
  auto src = [](std::string s) {
    auto data = std::make_shared<std::string>(std::move(s));
    auto pos = std::make_shared<size_t>(0);
    return [data, pos](char* b, size_t n) -> zum::Result<size_t> {
      size_t k = std::min(n, data->size() - *pos);
      std::copy_n(data->data() + *pos, k, b);
      *pos += k;
      return k;
    };
  };
  // The limit is inclusive: 10 bytes pass with a budget of 10, and 11 are refused below.
  auto exact = WriteBody(src(std::string(10, 'x')), P("s1"), S1("t"), 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, 10);
  auto over = WriteBody(src(std::string(11, 'y')), P("s1"), S1("t"), 10);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 413);
  EXPECT_EQ(over.error().hint, "超过大小上限 10 字节");
  // The refused write left the target as the earlier one had made it, so the target is replaced
  // only once the whole body has been accepted.
  EXPECT_EQ(Slurp(base_ / "s1/t"), std::string(10, 'x'));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(base_ / "s1")) files += e.is_regular_file();
  // Only the target remains, so the refused body's temporary file was removed.
  EXPECT_EQ(files, 1u);
}

TEST_F(Routes2Test, MkdirMvRm) {
  auto mk = Post("/mkdir?path=" + Esc(S1("a/b/c")));
  ASSERT_EQ(mk.status, 200);
  EXPECT_TRUE(fs::is_directory(base_ / "s1/a/b/c"));
  // Creating a folder that exists already is a success, so the request can be repeated.
  EXPECT_EQ(Post("/mkdir?path=" + Esc(S1("a/b/c"))).status, 200);
  Write("s1/x", "X");
  Write("s1/y", "Y");
  // A move never replaces an existing target. Both files are read afterwards to show that neither
  // was touched.
  auto exists = Post("/mv?from=" + Esc(S1("x")) + "&to=" + Esc(S1("y")));
  EXPECT_EQ(exists.status, 400);
  EXPECT_EQ(exists.Json()["error"], "already_exists");
  EXPECT_EQ(Slurp(base_ / "s1/x"), "X");
  EXPECT_EQ(Slurp(base_ / "s1/y"), "Y");
  auto missing = Post("/mv?from=" + Esc(S1("nope")) + "&to=" + Esc(S1("z")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["hint"], "源不存在: " + S1("nope"));
  auto mv = Post("/mv?from=" + Esc(S1("x")) + "&to=" + Esc(S1("z")));
  ASSERT_EQ(mv.status, 200);
  EXPECT_EQ(mv.Json()["to"], S1("z"));
  EXPECT_EQ(Slurp(base_ / "s1/z"), "X");
  // A share's root is fixed: moving it is refused even though the destination lies in another
  // share.
  auto root = Post("/mv?from=" + Esc(P("s2")) + "&to=" + Esc(S1("s2moved")));
  EXPECT_EQ(root.status, 403);
  EXPECT_EQ(root.Json()["error"], "share_root");
  EXPECT_EQ(root.Json()["hint"], "共享根目录本身不允许移动或改名");

  auto rmRoot = Post("/rm?path=" + Esc(P("s2")));
  EXPECT_EQ(rmRoot.status, 403);
  EXPECT_EQ(rmRoot.Json()["hint"], "共享根目录本身不允许删除");
  Write("s1/full/one", "1");
  // /rm does not delete recursively. A folder must be emptied first, so the calls below remove the
  // file and then the folder.
  EXPECT_EQ(Post("/rm?path=" + Esc(S1("full"))).Json()["error"], "not_empty");
  EXPECT_EQ(Post("/rm?path=" + Esc(S1("gone"))).status, 404);
  EXPECT_EQ(Post("/rm?path=" + Esc(S1("full/one"))).status, 200);
  EXPECT_EQ(Post("/rm?path=" + Esc(S1("full"))).status, 200);
  EXPECT_FALSE(fs::exists(base_ / "s1/full"));
}

TEST_F(Routes2Test, RmAndMvOfLinkActOnTheLink) {
  Write("s1/target/keep.txt", "keep");
  Write("s1/file.txt", "file");
  ASSERT_TRUE(sys::testing::MakeLink(S1("file.txt"), S1("flink")));
  if (!sys::testing::UnderWine()) {  // under Wine a link to a file looks like the file itself
    auto mv = Post("/mv?from=" + Esc(S1("flink")) + "&to=" + Esc(S1("flink2")));
    EXPECT_EQ(mv.status, 200) << mv.body;
    // The file is still found under its own name, which shows that the link was renamed and not
    // what it points to.
    EXPECT_EQ(Slurp(base_ / "s1/file.txt"), "file");
    auto rm = Post("/rm?path=" + Esc(S1("flink2")));
    EXPECT_EQ(rm.status, 200) << rm.body;
    EXPECT_TRUE(fs::exists(base_ / "s1/file.txt"));
  }
  if (!sys::testing::UnderWine()) {  // Wine moves and removes what a folder link points at
    ASSERT_TRUE(sys::testing::MakeLink(S1("target"), S1("dlink0")));
    auto mvd = Post("/mv?from=" + Esc(S1("dlink0")) + "&to=" + Esc(S1("dlink")));
    EXPECT_EQ(mvd.status, 200) << mvd.body;
    EXPECT_EQ(Slurp(base_ / "s1/target/keep.txt"), "keep");
    // Removing a folder link must neither empty the target nor fail because the target has
    // content.
    auto rmd = Post("/rm?path=" + Esc(S1("dlink")));
    EXPECT_EQ(rmd.status, 200) << rmd.body;
    EXPECT_EQ(Slurp(base_ / "s1/target/keep.txt"), "keep");
  }
  // std::filesystem under Wine does not get past a link to a file.
  (void)sys::testing::RemoveAll(U8(base_));
}

// ---- /put ----

TEST_F(Routes2Test, PutFileAndLayouts) {
  auto r = Post("/put?path=" + Esc(S1("p.txt")) + "&exclude=*.log", "data");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["bytes"], 4);
  EXPECT_EQ(r.Json()["layout"], "file");
  EXPECT_EQ(Post("/put?path=" + Esc(P("s1")), "x").Json()["hint"],
            "目标是目录；单文件请给文件路径，目录整包用 layout=tree");
  EXPECT_EQ(Post("/put?path=" + Esc(S1("q")) + "&layout=zip", "x").Json()["error"], "bad_layout");
  // The body is a valid empty archive, so the refusal can only come from the target being a file.
  auto notDir = Post("/put?path=" + Esc(S1("p.txt")) + "&layout=tree", MakeTgz({}));
  EXPECT_EQ(notDir.status, 400);
  EXPECT_EQ(notDir.Json()["error"], "not_a_dir");
  auto notGz = Post("/put?path=" + Esc(S1("t")) + "&layout=tree", "plain text");
  EXPECT_EQ(notGz.status, 400);
  // The hint passes on the gzip reader's own message after a fixed prefix.
  EXPECT_EQ(notGz.Json()["hint"], "不是合法的 gzip 流: gzip: invalid header");
}

TEST_F(Routes2Test, PutTreeSkipsHostileEntries) {
  // Two entries are written as files, ok/a.txt and b.log. Six are skipped: three paths that leave
  // the target, "./", the link and the FIFO. The entry "nuldir/" has the old regular type, but its
  // trailing slash makes it a folder, which counts as neither.
  std::string tgz = MakeTgz({
      {tarball::kTypeReg, "ok/a.txt", "A"},
      {tarball::kTypeReg, "../evil.txt", "E"},
      {tarball::kTypeReg, "/etc/x", "X"},
      {tarball::kTypeReg, "ok/../../up.txt", "U"},
      {tarball::kTypeDir, "./", ""},
      {tarball::kTypeSymlink, "ok/ln", ""},
      {tarball::kTypeFifo, "ok/fifo", ""},
      {tarball::kTypeRegA, "nuldir/", ""},
      {tarball::kTypeReg, "b.log", "L"},
  });
  // Without an exclude in the request "skipped" is a plain number. With one, as in the second
  // upload below, it is a list with reasons.
  auto count = Post("/put?path=" + Esc(S1("t")) + "&layout=tree", tgz);
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.Json()["files"], 2);
  EXPECT_EQ(count.Json()["skipped"], 6);
  EXPECT_EQ(Slurp(base_ / "s1/t/ok/a.txt"), "A");
  EXPECT_TRUE(fs::is_directory(base_ / "s1/t/nuldir"));
  EXPECT_FALSE(fs::exists(base_ / "s1/evil.txt"));
  EXPECT_FALSE(fs::exists(base_ / "s1/up.txt"));
  EXPECT_FALSE(fs::exists(base_ / "s1/t/ok/ln"));

  auto list = Post("/put?path=" + Esc(S1("t2")) + "&layout=tree&exclude=*.log", tgz);
  ASSERT_EQ(list.status, 200) << list.body;
  auto sk = list.Json()["skipped"];
  ASSERT_TRUE(sk.is_array());
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& s : sk) got.emplace_back(s["path"], s["reason"]);
  // Paths are listed in archive order and in cleaned form: "/etc/x" loses its slash,
  // "ok/../../up.txt" becomes "../up.txt" and "./" becomes empty. b.log joins the list here
  // because the exclude matches it.
  std::vector<std::pair<std::string, std::string>> want = {
      {"../evil.txt", "路径逃出解包目标（zip-slip 防护）"},
      {"etc/x", "绝对路径条目（zip-slip 防护）"},
      {"../up.txt", "路径逃出解包目标（zip-slip 防护）"},
      {"", "路径逃出解包目标（zip-slip 防护）"},
      {"ok/ln", "符号链接/特殊条目（解包不落）"},
      {"ok/fifo", "符号链接/特殊条目（解包不落）"},
      {"b.log", "--exclude 命中（glob: *.log）"},
  };
  EXPECT_EQ(got, want);
  // The form depends on an exclude being given, not on it matching: nothing is skipped, and the
  // answer is an empty list, not 0.
  auto none = Post("/put?path=" + Esc(S1("t3")) + "&layout=tree&exclude=zzz", MakeTgz({{tarball::kTypeReg, "a", "a"}}));
  EXPECT_EQ(none.Json()["skipped"].dump(), "[]");
}

TEST_F(Routes2Test, PutTreeOverwritesReadOnlyAndStaysInFence) {
  Write("s1/t/ro.txt", "old");
  fs::permissions(base_ / "s1/t/ro.txt", fs::perms::owner_read);
  Write("outside/o/keep", "k");
  // The entry "out/evil" looks harmless by name and leaves the share only through this link on
  // disk, so checking the name alone would let it pass.
  ASSERT_TRUE(sys::testing::MakeLink(P("outside/o"), S1("t/out")));
  // The exclude matches nothing. It is there to get the skipped entries as a list with reasons.
  auto r = Post("/put?path=" + Esc(S1("t")) + "&layout=tree&exclude=nothing",
                MakeTgz({{tarball::kTypeReg, "ro.txt", "new"}, {tarball::kTypeReg, "out/evil", "E"}}));
  // An entry outside the fence is skipped and the rest is still unpacked, so the request as a
  // whole succeeds.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Slurp(base_ / "s1/t/ro.txt"), "new");
  EXPECT_FALSE(fs::exists(base_ / "outside/o/evil"));
  auto sk = r.Json()["skipped"];
  ASSERT_EQ(sk.size(), 1u);
  EXPECT_EQ(sk[0]["reason"], "落在共享围栏外（resolve 拒绝）");
}

TEST_F(Routes2Test, PutTreeFileEntryOntoAFolderIsRefused) {
  // The folder has content, so an entry of the same name cannot take its place without losing
  // data.
  Write("s1/t/sub/inner.txt", "inner");
  auto r = Post("/put?path=" + Esc(S1("t")) + "&layout=tree",
                MakeTgz({{tarball::kTypeReg, "first.txt", "1"},
                         {tarball::kTypeReg, "sub", "would replace the folder"},
                         {tarball::kTypeReg, "after.txt", "2"}}));
  ASSERT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.Json()["error"], "extract_denied");
  std::string hint = r.Json()["hint"];
  std::string prefix = "无法写入 " + S1("t/sub") + ": ";
  // The end of the hint is the system's own message and differs by platform, so only the prefix
  // and the presence of more text are checked.
  EXPECT_TRUE(hint.starts_with(prefix) && hint.size() > prefix.size()) << hint;
  // What came before stays, the folder keeps its content, nothing after it is written.
  EXPECT_EQ(Slurp(base_ / "s1/t/first.txt"), "1");
  EXPECT_TRUE(fs::is_directory(base_ / "s1/t/sub"));
  EXPECT_EQ(Slurp(base_ / "s1/t/sub/inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(base_ / "s1/t/after.txt"));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(base_ / "s1/t")) names.push_back(U8(e.path().filename()));
  // Directory iteration has no fixed order, so the names are sorted before they are compared. The
  // exact list also rules out a leftover temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first.txt", "sub"}));
}

TEST_F(Routes2Test, PutTreeMirror) {
  // Mirroring removes what the archive does not name, with exceptions: files matched by an exclude
  // stay, and so do names with the temporary prefix. A folder stays if the archive names it.
  Write("s1/m/stale.txt", "s");
  Write("s1/m/keep.log", "l");
  Write("s1/m/.zum-tmp-123", "t");
  Write("s1/m/full/other.txt", "o");
  fs::create_directories(base_ / "s1/m/emptydir");
  Write("s1/m/kept.txt", "old");
  std::string tgz = MakeTgz({{tarball::kTypeReg, "kept.txt", "new"}, {tarball::kTypeDir, "full/", ""}});
  auto r = Post("/put?path=" + Esc(S1("m")) + "&layout=tree&mirror=1&exclude=*.log&exclude=other.txt", tgz);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["removed"], 2);  // stale.txt and emptydir
  EXPECT_EQ(r.Json()["remove_failed"], 0);
  EXPECT_FALSE(fs::exists(base_ / "s1/m/stale.txt"));
  EXPECT_FALSE(fs::exists(base_ / "s1/m/emptydir"));
  EXPECT_TRUE(fs::exists(base_ / "s1/m/keep.log"));
  EXPECT_TRUE(fs::exists(base_ / "s1/m/.zum-tmp-123"));
  EXPECT_TRUE(fs::exists(base_ / "s1/m/full/other.txt"));
  EXPECT_EQ(Slurp(base_ / "s1/m/kept.txt"), "new");
}

#ifdef _WIN32
TEST_F(Routes2Test, PutTreeMirrorKeepsWhatItWroteUnderOtherLetterCase) {
  // The archive says "Ä", the disk has "ä": the file lands in the existing folder and stays.
  fs::create_directories(base_ / "s1/c" / fs::path(u8"\u00e4"));
  Write("s1/c/OLD.txt", "o");
  // The bytes c3 84 are "Ä" in UTF-8. Both entries differ from the names on disk only in letter
  // case.
  std::string tgz = MakeTgz({{tarball::kTypeReg, "\xc3\x84/f.txt", "new"}, {tarball::kTypeReg, "old.TXT", "n"}});
  auto r = Post("/put?path=" + Esc(S1("c")) + "&layout=tree&mirror=1", tgz);
  ASSERT_EQ(r.status, 200) << r.body;
  // A mirror that compared names letter by letter would take the files just written for strangers
  // and remove them.
  EXPECT_EQ(r.Json()["removed"], 0) << r.body;
  EXPECT_EQ(Slurp(base_ / "s1/c" / fs::path(u8"\u00e4") / "f.txt"), "new");
  EXPECT_EQ(Slurp(base_ / "s1/c/OLD.txt"), "n");
}
#endif

// A deep tree goes through every walk of the service with the handler on a small stack: 5000
// levels, or as many as the system's paths or Wine's speed allow (DeepLevels).
class DeepTreeTest : public Routes2Test {
 protected:
  // The base setup comes first, because the share paths depend on it. The depth is then chosen
  // from the real top path, and the chain is built before any request is served.
  void SetUp() override {
    Routes2Test::SetUp();
    top_ = S1("deep");
    levels_ = sys::testing::DeepLevels(top_);
    ASSERT_TRUE(sys::MakeDirs(top_));
    // The chain ends in one file named "f", which the tests look for to prove that a walk got to
    // the bottom.
    auto bottom = sys::testing::MakeDeepChain(top_, levels_, {"f"});
    ASSERT_TRUE(bottom) << bottom.error().message;
    bottom_ = *bottom;
    std::cout << "[ depth    ] " << levels_ << " levels\n";
    // A handler that recursed once per level would run out of this stack, so the requests below
    // succeed only with walks that do not grow it with depth.
    serveStack_ = sys::testing::kSmallStack;
  }
  // Uses the platform's separator, because the result goes to system calls. Chain uses "/" as the
  // archive and the fingerprint do.
  std::string At(const std::string& name) const { return bottom_ + std::string(1, sys::path::Separator()) + name; }
  // "d/d/…/d", levels_ times.
  std::string Chain() const {
    std::string out;
    for (size_t i = 0; i < levels_; i++) out += i == 0 ? "d" : "/d";
    return out;
  }

  std::string top_, bottom_;
  size_t levels_ = 0;
};

TEST_F(DeepTreeTest, GetArchivesEveryLevel) {
  auto r = Get("/get?path=" + Esc(top_));
  ASSERT_EQ(r.status, 200);
  bool complete = false;
  auto es = ReadTgz(r.body, &complete);
  EXPECT_TRUE(complete);
  // One entry per folder plus the file at the bottom. Indexes 0 to levels_ - 1 are the folders
  // from the top down, and levels_ is the file.
  ASSERT_EQ(es.size(), levels_ + 1);
  EXPECT_EQ(es[0].name, "d/");
  EXPECT_EQ(es[levels_ - 1].name, Chain() + "/");
  EXPECT_EQ(es[levels_].name, Chain() + "/f");
  EXPECT_EQ(es[levels_].data, "x");
}

TEST_F(DeepTreeTest, WatchDigestReachesTheBottom) {
  auto r = Get("/watch?path=" + Esc(top_) + "&interval=1&maxwait=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["changed"], false);
  EXPECT_EQ(r.Json()["truncated"], false);
  // The digest is compared with one computed here, so both must start from the path as the server
  // spells it.
  std::string abs = r.Json()["path"];
  Digest same, changed;
  // Calling TreeDigest directly would run it on the test's large stack, so it is given a small one
  // explicitly.
  auto ran = sys::testing::RunWithStack(sys::testing::kSmallStack, [&] {
    same = TreeDigest(abs);
    // A failed assertion leaves only this lambda, not the test, but it is still recorded as a
    // failure.
    ASSERT_TRUE(sys::testing::SetModTime(At("f"), int64_t{1600000000} * 1000000000));
    changed = TreeDigest(abs);
  });
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(same.hex, r.Json()["digest"]);
  // Nothing but the time of the deepest file changed, so a walk that stopped higher up would give
  // the same digest again.
  EXPECT_NE(changed.hex, same.hex);
}

TEST_F(DeepTreeTest, FpRecordsEveryLevel) {
  auto r = Get("/fp?path=" + Esc(top_));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["truncated"], false);
  // The top folder has a record too, hence one more than the levels below it. The last record is
  // the deepest folder, which holds one file.
  ASSERT_EQ(j["dirs"].size(), levels_ + 1);
  EXPECT_EQ(j["dirs"][levels_]["rel"], Chain());
  EXPECT_EQ(j["dirs"][levels_]["n"], 1);
}

TEST_F(DeepTreeTest, PutMirrorPrunesEveryLevel) {
  // The archive names none of the existing folders, so the mirror has to take the whole chain down
  // from the bottom up.
  auto r = Post("/put?path=" + Esc(top_) + "&layout=tree&mirror=1", MakeTgz({{tarball::kTypeReg, "keep.txt", "k"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["removed"], levels_ + 1);  // the file at the bottom and every folder above it
  EXPECT_EQ(r.Json()["remove_failed"], 0);
  auto left = sys::ReadDir(top_);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].name, "keep.txt");
}

TEST_F(DeepTreeTest, SweepReachesTheBottom) {
  // Runs over the existing chain a second time just to add a temporary file next to "f".
  ASSERT_TRUE(sys::testing::MakeDeepChain(top_, levels_, {".zum-tmp-42"}));
  auto ran = sys::testing::RunWithStack(sys::testing::kSmallStack, [&] { SweepTempFiles(shares_); });
  ASSERT_TRUE(ran) << ran.error().message;
  // A failing Lstat means the name is gone. The neighbour "f" must survive, as the sweep goes by
  // the temporary prefix.
  EXPECT_FALSE(sys::Lstat(At(".zum-tmp-42")));
  EXPECT_TRUE(sys::Lstat(At("f")));
}

TEST_F(Routes2Test, BadExcludes) {
  std::string many;
  // 33 patterns is one more than allowed, and all of them are valid, so only their number can be
  // the reason.
  for (int i = 0; i < 33; i++) many += "&exclude=g" + std::to_string(i);
  auto r = Post("/put?path=" + Esc(S1("t")) + "&layout=tree" + many, MakeTgz({}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["hint"], "exclude 最多 32 条，这次给了 33 条（请合并 glob 或分批推送）");
  // 257 characters is one over the limit. The hint quotes just the first 48, so a huge pattern
  // does not come back in full.
  auto longer = Post("/put?path=" + Esc(S1("t")) + "&exclude=" + std::string(257, 'a'), "x");
  EXPECT_EQ(longer.Json()["hint"], "exclude 单条最长 256 字符，这一条有 257 字符：" + std::string(48, 'a') +
                                       "…（请拆短或改用更简单的 glob）");
  auto bracket = Post("/put?path=" + Esc(S1("t")) + "&exclude=" + Esc("a["), "x");
  EXPECT_EQ(bracket.Json()["hint"], "exclude 不是合法的 glob（syntax error in pattern）：a[（支持 * ? [...]，不支持 **）");
  // Blank and empty patterns are dropped, not refused.
  EXPECT_EQ(Post("/put?path=" + Esc(S1("t")) + "&exclude=%20&exclude=", "x").status, 200);
}

TEST(ExcludeSet, Matching) {
  ExcludeSet ex{{"node_modules", "*.log", "a/*.txt"}};
  EXPECT_EQ(ex.Match("a/node_modules/x.js"), "node_modules");
  EXPECT_EQ(ex.Match("logs/a.log"), "*.log");
  EXPECT_EQ(ex.Match("a/b.txt"), "a/*.txt");
  EXPECT_EQ(ex.Match("c/a/b.txt"), std::nullopt);
  EXPECT_EQ(ex.Match("./"), std::nullopt);
  // Backslashes count as separators and a leading one is dropped, so this is matched as "a/b.txt".
  EXPECT_EQ(ex.Match("\\a\\b.txt"), "a/*.txt");
  // "." and empty parts fall away and ".." takes back the part before it: "./a//b/../c/" leaves a
  // and c.
  EXPECT_EQ(CleanRel("./a//b/../c/"), "a/c");
  EXPECT_EQ(CleanRel("/x"), "x");
  EXPECT_EQ(CleanRel("."), "");
}

// ---- upload sessions ----

class UploadTest : public Routes2Test {
 protected:
  // Clears the idle timeout, so a value in the developer's environment cannot change the expected
  // default of 1800 s.
  void SetUp() override {
    Routes2Test::SetUp();
    (void)sys::Unsetenv("ZUM_UPLOAD_IDLE_TIMEOUT");
  }
  Deps TestDeps() override {
    Deps d = Routes2Test::TestDeps();
    // Reads user_ at each call, not once at setup, so a test can change account in the middle of a
    // session.
    d.currentUser = [this] { return user_; };
    return d;
  }
  // Size and digest are derived from data, so the session expects exactly these bytes. Just the
  // JSON is returned: tests that need the status post the request themselves.
  nlohmann::json Init(const std::string& rel, const std::string& data, const std::string& extra = "") {
    return Post("/put/init?path=" + Esc(S1(rel)) + "&size=" + std::to_string(data.size()) +
                "&digest=" + sys::Sha256Hex(data) + extra)
        .Json();
  }
  Reply Chunk(const std::string& id, int64_t off, const std::string& body) {
    return Post("/put/chunk?upload_id=" + id + "&offset=" + std::to_string(off), body);
  }
  Reply Commit(const std::string& id) { return Post("/put/commit?upload_id=" + id); }
  // Members are built before SetUp runs, so the guard exists before the variable is touched.
  sys::testing::EnvGuard env_{"ZUM_UPLOAD_IDLE_TIMEOUT"};
  std::string user_ = "alice";
};

TEST_F(UploadTest, ResumeAndCommit) {
  std::string data = "0123456789abcdef";
  auto a = Init("up.bin", data);
  ASSERT_EQ(a["ok"], true) << a.dump();
  std::string id = a["upload_id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(a["offset"], 0);
  // The default chunk is 8 MiB, and the session lasts 1800 s, half an hour.
  EXPECT_EQ(a["chunk"], 8388608);
  EXPECT_EQ(a["expires_in"], 1800);
  EXPECT_EQ(Chunk(id, 0, data.substr(0, 6)).Json()["offset"], 6);
  // The same path, size and digest lead back to the running session and its offset. The requested
  // chunk of 100000000 is cut to 33554432, which is 32 MiB.
  auto again = Init("up.bin", data, "&chunk=100000000");
  EXPECT_EQ(again["upload_id"], id);
  EXPECT_EQ(again["offset"], 6);
  EXPECT_EQ(again["chunk"], 33554432);
  // One more byte changes size and digest, so this is a new session although the path is the same.
  auto other = Init("up.bin", data + "x");
  EXPECT_NE(other["upload_id"], id);
  EXPECT_EQ(other["offset"], 0);

  // Six bytes are stored, so a chunk at 9 would leave a hole. The reply names the offset from
  // which to go on.
  auto gap = Chunk(id, 9, "zz");
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.Json()["error"], "offset_gap");
  EXPECT_EQ(gap.Json()["offset"], 6);
  EXPECT_EQ(Chunk(id, 6, data.substr(6)).Json()["offset"], 16);
  auto resent = Chunk(id, 6, data.substr(6));  // the reply was lost
  EXPECT_EQ(resent.status, 200);
  EXPECT_EQ(resent.Json()["offset"], 16);
  // One byte past the announced size is refused, but the session survives, as the commit below
  // shows.
  auto over = Chunk(id, 16, "x");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.Json()["error"], "size_overflow");
  auto done = Commit(id);
  ASSERT_EQ(done.status, 200) << done.body;
  auto j = done.Json();
  EXPECT_EQ(j["bytes"], 16);
  // The resent chunk is not counted, and resumed_from is the offset that the second init found.
  EXPECT_EQ(j["chunks"], 2);
  EXPECT_EQ(j["resumed_from"], 6);
  EXPECT_EQ(j["digest"], sys::Sha256Hex(data));
  EXPECT_EQ(Slurp(base_ / "s1/up.bin"), data);
  // A commit ends the session, so its id is gone afterwards.
  EXPECT_EQ(Commit(id).status, 410);
}

// The digest is taken as the chunks arrive: what is committed must still be the hash of the
// stored file, whatever was resent or cut back on the way.
TEST_F(UploadTest, DigestOfChunksResentAndCutBack) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data(3 * 1048576 + 5, '\0');
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::string id = Init("big.bin", data)["upload_id"];
  // The first cut is 1 MiB plus 7 bytes, and the total is no round number either, so chunks begin
  // and end away from block boundaries.
  const std::vector<size_t> cuts = {1048583, 1048583 + 333333, 2 * 1048576 + 262144, data.size()};
  size_t at = 0;
  for (size_t i = 0; i < cuts.size(); i++) {
    ASSERT_EQ(Chunk(id, at, data.substr(at, cuts[i] - at)).Json()["offset"], cuts[i]);
    if (i == 1) {
      // The reply was lost: the same chunk again, then one running past the size.
      ASSERT_EQ(Chunk(id, at, data.substr(at, cuts[i] - at)).Json()["offset"], cuts[i]);
      // This chunk holds all the remaining data plus four bytes too many. The next chunk is then
      // accepted at cuts[1], so neither the file nor the running hash may keep any of it.
      ASSERT_EQ(Chunk(id, cuts[i], data.substr(cuts[i]) + "tail").Json()["error"], "size_overflow");
    }
    at = cuts[i];
  }
  auto done = Commit(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Json()["digest"], sys::Sha256Hex(data));
  EXPECT_EQ(Slurp(base_ / "s1/big.bin"), data);
}

TEST_F(UploadTest, ConflictMismatchAndEmpty) {
  std::string data = "abcdefgh";
  std::string id = Init("c.bin", data)["upload_id"];
  ASSERT_EQ(Chunk(id, 0, data).status, 200);
  // Offset 4 already holds "efgh", so "eXgh" contradicts the stored bytes, unlike an identical
  // resend.
  auto conflict = Chunk(id, 4, "eXgh");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.Json()["error"], "offset_conflict");
  EXPECT_EQ(conflict.Json()["offset"], 0);
  // A conflict discards the session, which is why the reply told the client to begin again at 0.
  EXPECT_EQ(Chunk(id, 8, "").status, 410);

  id = Init("c.bin", data)["upload_id"].get<std::string>();
  ASSERT_EQ(Chunk(id, 0, "abc").status, 200);
  // Committing 3 of 8 bytes is refused and also ends the session, so the client cannot add the
  // rest afterwards.
  auto early = Commit(id);
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.Json()["error"], "size_mismatch");
  EXPECT_EQ(early.Json()["expected_size"], 8);
  EXPECT_EQ(early.Json()["actual_size"], 3);
  EXPECT_EQ(Commit(id).status, 410);

  // The size fits the data but the digest belongs to other content, so every chunk is accepted and
  // only the commit can notice.
  auto wrong = Post("/put/init?path=" + Esc(S1("c.bin")) + "&size=8&digest=" + sys::Sha256Hex("other")).Json();
  id = wrong["upload_id"].get<std::string>();
  ASSERT_EQ(Chunk(id, 0, data).status, 200);
  auto mismatch = Commit(id);
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(mismatch.Json()["error"], "digest_mismatch");
  EXPECT_EQ(mismatch.Json()["actual"], sys::Sha256Hex(data));
  // Three failed sessions aimed at this path, and none of them may have created the file.
  EXPECT_FALSE(fs::exists(base_ / "s1/c.bin"));

  auto empty = Init("empty.bin", "");
  // With size 0 there is nothing to send, so a commit directly after init is complete.
  auto ok = Commit(empty["upload_id"]);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["digest"], sys::Sha256Hex(""));
  EXPECT_TRUE(fs::exists(base_ / "s1/empty.bin"));
  for (auto& e : fs::directory_iterator(base_ / "s1"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zum-tmp-")) << e.path();
}

TEST_F(UploadTest, ShareRemovedBeforeCommitTakesNothing) {
  std::string data = "late";
  std::string id = Init("gone.bin", data)["upload_id"];
  ASSERT_EQ(Chunk(id, 0, data).status, 200);
  // The share is withdrawn after all bytes have arrived, so the commit has to check the path
  // against the current shares and not rely on the check at init.
  shares_ = {U8(base_ / "s2")};
  auto r = Commit(id);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.Json()["error"], "outside_shares") << r.body;
  EXPECT_FALSE(fs::exists(base_ / "s1/gone.bin"));
  EXPECT_EQ(Commit(id).status, 410);
}

TEST_F(UploadTest, InitChecks) {
  std::string d = sys::Sha256Hex("x");
  std::string upper = d;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A digest has to be 64 lower-case hex digits: the three values are upper case, one digit short,
  // and of the right length but ending in "g".
  for (auto bad : {upper, d.substr(1), d.substr(1) + "g"}) {
    auto r = Post("/put/init?path=" + Esc(S1("f")) + "&size=1&digest=" + bad);
    EXPECT_EQ(r.Json()["error"], "bad_digest") << bad;
  }
  EXPECT_EQ(Post("/put/init?path=" + Esc(S1("f")) + "&size=-1&digest=" + d).Json()["error"], "bad_size");
  // One byte above the limit of 536870912, which is 512 MiB. Init refuses it before any data is
  // sent.
  EXPECT_EQ(Post("/put/init?path=" + Esc(S1("f")) + "&size=536870913&digest=" + d).Json()["hint"],
            "size 536870913 超过 layout=file 的上限 536870912 字节");
  EXPECT_EQ(Post("/put/init?path=" + Esc(S1("f")) + "&size=1&chunk=0&digest=" + d).Json()["error"], "bad_chunk");
  // Unusable targets are reported at init too, so a client does not upload everything first.
  EXPECT_EQ(Post("/put/init?path=" + Esc(S1("no/f")) + "&size=1&digest=" + d).Json()["error"], "parent_missing");
  EXPECT_EQ(Post("/put/init?path=" + Esc(P("s1")) + "&size=1&digest=" + d).Json()["error"], "is_dir");
  EXPECT_EQ(Get("/put/init?path=" + Esc(S1("f")) + "&size=1&digest=" + d).status, 405);
  // Another account cannot reach the session.
  std::string id = Init("f", "x")["upload_id"];
  user_ = "bob";
  // The answer is the same 410 as for a session that has ended, so the reply does not tell the
  // other account that the id exists.
  EXPECT_EQ(Chunk(id, 0, "x").status, 410);
}

TEST_F(UploadTest, IdleTimeout) {
  // Surrounding spaces are ignored, and 1h30m is 3600 + 1800 = 5400 s. Zero, negative and
  // unreadable values fall back to 1800. A value of 1 ms is reported as 1, rounded up to a whole
  // second.
  for (auto [value, want] : std::vector<std::pair<std::string, int>>{
           {"90s", 90}, {" 1h30m ", 5400}, {"0", 1800}, {"-5m", 1800}, {"soon", 1800}, {"1ms", 1}}) {
    ASSERT_TRUE(sys::Setenv("ZUM_UPLOAD_IDLE_TIMEOUT", value));
    EXPECT_EQ(Init("i" + std::to_string(want), "x")["expires_in"], want) << value;
  }
  // Rounding affects only the reported number: the session really expires after 1 ms, so 20 ms
  // later its chunk gets 410.
  ASSERT_TRUE(sys::Setenv("ZUM_UPLOAD_IDLE_TIMEOUT", "1ms"));
  std::string id = Init("idle", "x")["upload_id"];
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Chunk(id, 0, "x").status, 410);
}

// A request body that sends its first part, then waits until Open before the rest.
class GatedBody {
 public:
  GatedBody(std::string first, std::string rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  // The reader refers to this object, which must outlive the request. Each part goes out in a
  // single read and anything beyond n is lost, so parts have to be small.
  memhttp::BodySource Source() {
    return [this](char* b, size_t n) -> zum::Result<size_t> {
      std::unique_lock lk(mu_);
      // The flag is tested under the lock, so an Open that comes before the wait is not missed.
      if (step_ == 1) cv_.wait(lk, [&] { return open_; });
      const std::string* part = step_ == 0 ? &first_ : step_ == 1 ? &rest_ : nullptr;
      step_++;
      // After both parts, 0 bytes mark the end of the body.
      if (!part) return size_t{0};
      size_t k = std::min(n, part->size());
      std::copy_n(part->data(), k, b);
      return k;
    };
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    // Notifies after the lock is released, so the woken reader can take it at once.
    cv_.notify_all();
  }

 private:
  std::string first_, rest_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int step_ = 0;
};

// The temporary file that holds exactly size bytes, once there is one (30 s at most).
std::optional<fs::path> WaitForTemp(const fs::path& dir, uintmax_t size) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    for (auto& e : fs::directory_iterator(dir)) {
      // A temporary file can vanish between the listing and the size query, so errors go into ec
      // and do not throw. Such a file simply does not match.
      std::error_code ec;
      if (e.path().filename().string().starts_with(".zum-tmp-") && fs::file_size(e.path(), ec) == size && !ec)
        return e.path();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

TEST_F(UploadTest, AStalledChunkHoldsUpOnlyItsOwnSession) {
  std::string a = "0123456789", b = "another file";
  std::string idA = Init("a.bin", a)["upload_id"];
  // Guards events, which three threads append to in the order their requests finish.
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  GatedBody gated(a.substr(0, 5), a.substr(5));
  Reply chunkA, commitA;
  std::thread chunkTask([&] {
    chunkA = CallWith(H(), "/put/chunk?upload_id=" + idA + "&offset=0", "POST", gated.Source());
    note("chunk A answered");
  });
  // Half of the chunk is on disk and the rest does not come: the chunk holds its session.
  EXPECT_TRUE(WaitForTemp(base_ / "s1", 5)) << "the first half of the stalled chunk on disk";
  std::thread commitTask([&] {
    commitA = Commit(idA);
    note("commit A answered");
  });
  // Another session goes from init to commit meanwhile.
  auto other = std::async(std::launch::async, [&] {
    std::string id = Init("b.bin", b)["upload_id"];
    int chunk = Chunk(id, 0, b).status;
    Reply done = Commit(id);
    note("session B committed");
    return std::make_pair(chunk, done);
  });
  // The time limit turns a server that serializes all sessions into a failed expectation, so the
  // test still goes on to open the gate.
  EXPECT_EQ(other.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the second session's init, chunk and commit while the first session's chunk stalls";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events, std::vector<std::string>{"session B committed"}) << "only the second session answered while the chunk stalled";
  }
  // Comes after events has been checked, so neither request of the first session can have finished
  // through the gate before that.
  gated.Open();
  chunkTask.join();
  commitTask.join();
  auto [chunkB, commitB] = other.get();
  EXPECT_EQ(chunkB, 200);
  EXPECT_EQ(commitB.status, 200) << commitB.body;
  EXPECT_EQ(Slurp(base_ / "s1/b.bin"), b);
  // The commit came after the whole chunk, never in its middle.
  EXPECT_EQ(chunkA.status, 200) << chunkA.body;
  // Both halves of 5 bytes count as one chunk, and the waiting commit finds all 10.
  EXPECT_EQ(chunkA.Json()["offset"], 10);
  ASSERT_EQ(commitA.status, 200) << commitA.body;
  EXPECT_EQ(commitA.Json()["bytes"], 10);
  EXPECT_EQ(Slurp(base_ / "s1/a.bin"), a);
}

TEST_F(UploadTest, TreeUploadIntoShareRoot) {
  std::string tgz = MakeTgz({{tarball::kTypeReg, "a/b.txt", "B"}});
  auto init = Post("/put/init?path=" + Esc(P("s2")) + "&layout=tree&size=" + std::to_string(tgz.size()) +
                   "&digest=" + sys::Sha256Hex(tgz) + "&mirror=1");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string id = init.Json()["upload_id"];
  bool inside = false;
  // For a share root the temporary file lies within the root itself, not beside it, where it would
  // be outside the share.
  for (auto& e : fs::directory_iterator(base_ / "s2")) inside |= e.path().filename().string().starts_with(".zum-tmp-");
  EXPECT_TRUE(inside);
  // The archive is cut at an arbitrary byte, since it is unpacked only at commit, when all of it
  // is there.
  ASSERT_EQ(Chunk(id, 0, tgz.substr(0, 10)).status, 200);
  ASSERT_EQ(Chunk(id, 10, tgz.substr(10)).status, 200);
  auto done = Commit(id);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.Json()["files"], 1);
  EXPECT_EQ(done.Json()["skipped"], 0);
  EXPECT_EQ(Slurp(base_ / "s2/a/b.txt"), "B");
  // The upload's own temporary file was in the folder being mirrored, and it must be gone once the
  // commit is done.
  for (auto& e : fs::directory_iterator(base_ / "s2"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zum-tmp-")) << e.path();
}

}  // namespace
}  // namespace fsserver::testing
