/*
 * Checks the output parser and the argument builder as plain functions, then drives the search
 * route through Get with a scripted process in place of a real tool. SearchTest replaces two of
 * the service's hooks: the lookup answers from tools_, and the start hook records argv_ and cwd_
 * and hands the route a FakeProc built from out_, code_ and hang_. A test therefore sets those
 * fields before it calls Get and reads the recorded ones afterwards. FakeProc gets its own copy of
 * the script, so one test can send several requests and change out_ between them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "pkg/fsserver/search.h"
#include "pkg/fsserver/testutil_test.h"

namespace fsserver::testing {
namespace {

// The first colon followed by digits and another colon splits the line. In "a:b:1:x:2:y" the colon
// after "a" is followed by a letter and is passed over, the one after "b" splits, and the later
// ":2:" stays in the text. Only one leading "./" is cut, so "././x" keeps "./x".
TEST(ParseSearchLineTest, Cases) {
  struct Case {
    std::string line;
    bool ok;
    std::string file;
    int64_t n;
    std::string text;
  } cases[] = {
      {"./a.txt:12:hello", true, "a.txt", 12, "hello"},
      {"a.txt:3:", true, "a.txt", 3, ""},
      {"a:b:1:x:2:y", true, "a:b", 1, "x:2:y"},
      {"dir/f.go:7:if a:1:b", true, "dir/f.go", 7, "if a:1:b"},
      {"././x:1:t", true, "./x", 1, "t"},
      {":1:x", false, "", 0, ""},
      {"a.txt:x:1", false, "", 0, ""},
      {"binary file matches", false, "", 0, ""},
      {"a.txt::x", false, "", 0, ""},
      {"C:\\s\\a.txt:4:t", true, "C:\\s\\a.txt", 4, "t"},
  };
  for (auto& c : cases) {
    auto m = ParseSearchLine(c.line);
    ASSERT_EQ(m.has_value(), c.ok) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->file, c.file) << c.line;
    EXPECT_EQ(m->line, c.n) << c.line;
    EXPECT_EQ(m->text, c.text) << c.line;
  }
}

// The pattern "-v" looks like an option; standing right after -e it is taken as the pattern. The
// folder "." stays last whether or not a glob is given.
TEST(SearchArgsTest, PatternAlwaysFollowsE) {
  EXPECT_EQ(SearchArgs("rg", "/bin/rg", "-v", ""),
            (std::vector<std::string>{"/bin/rg", "--line-number", "--no-heading", "--max-columns", "400", "-e", "-v", "."}));
  EXPECT_EQ(SearchArgs("rg", "/bin/rg", "x", "*.go"),
            (std::vector<std::string>{"/bin/rg", "--line-number", "--no-heading", "--max-columns", "400", "-e", "x",
                                      "--glob", "*.go", "."}));
  EXPECT_EQ(SearchArgs("grep", "/bin/grep", "x", "*.go"),
            (std::vector<std::string>{"/bin/grep", "-r", "-I", "-n", "-e", "x", "--include", "*.go", "."}));
}

// A search tool that prints a script, then ends with a code or waits to be killed.
class FakeProc : public SearchProcess {
 public:
  FakeProc(std::string out, int64_t code, bool hang) : out_(std::move(out)), code_(code), hang_(hang) {}
  zum::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < out_.size()) {
      // At most 4096 bytes go out per call, so a longer script reaches the line reader in pieces
      // that it has to join.
      size_t k = std::min({n, out_.size() - pos_, size_t{4096}});
      std::copy(out_.data() + pos_, out_.data() + pos_ + k, buf);
      pos_ += k;
      return k;
    }
    std::unique_lock lk(mu_);
    // With hang_ set the end of output is held back until Kill. The reading thread sleeps here, so
    // the kill has to come from another thread.
    if (hang_) cv_.wait(lk, [&] { return killed_; });
    return size_t{0};
  }
  // The flag changes under the mutex so that a waiter cannot miss it between testing the condition
  // and going to sleep.
  void Kill() override {
    std::lock_guard lk(mu_);
    killed_ = true;
    cv_.notify_all();
  }
  zum::Result<int64_t> Wait() override {
    std::unique_lock lk(mu_);
    if (hang_) cv_.wait(lk, [&] { return killed_; });
    // A killed process reports 1, whatever code the script asked for.
    return killed_ ? 1 : code_;
  }
  bool killed() {
    std::lock_guard lk(mu_);
    return killed_;
  }

 private:
  std::string out_;
  size_t pos_ = 0;
  int64_t code_;
  bool hang_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and never reset, so once it is set a later Read or Wait no longer blocks.
  bool killed_ = false;
};

class SearchTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    deps_.lookPath = [this](const std::string& name) -> zum::Result<std::string> {
      // The route asks for "rg.exe" on Windows and for "rg" elsewhere; both spellings find the
      // same entry.
      for (auto& t : tools_)
        if (name == t || name == t + ".exe") return "/tools/" + name;
      return zum::Fail("not found");
    };
    deps_.startSearch = [this](const std::vector<std::string>& argv,
                               const std::string& cwd) -> zum::Result<std::unique_ptr<SearchProcess>> {
      // Recorded before the failure check, so a start that fails leaves its arguments here too.
      argv_ = argv;
      cwd_ = cwd;
      if (failStart_) return zum::Fail("fork: no resources");
      return std::make_unique<FakeProc>(out_, code_, hang_);
    };
  }
  std::string target(const std::string& extra) { return "/search?path=" + Esc(shares_[0]) + extra; }

  // The order here does not matter: the route asks for rg first and for grep only when that fails.
  std::vector<std::string> tools_{"rg", "grep"};
  std::string out_;
  int64_t code_ = 0;
  bool hang_ = false, failStart_ = false;
  std::vector<std::string> argv_;
  std::string cwd_;
};

// Covers the carriage return that is dropped, a line that does not parse and is left out of the
// total, and the escaping of angle brackets in the reply.
TEST_F(SearchTest, ParsesMatchesAndReplies) {
  out_ = "./a.txt:1:hello <b>\r\nnoise line\nsub/b.txt:22:hello again\n";
  code_ = 0;
  auto r = Get(target("&q=-hello&glob=*.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"engine\":\"rg\",\"matches\":[{\"file\":\"a.txt\",\"line\":1,\"text\":\"hello \\u003cb\\u003e\"},"
                    "{\"file\":\"sub/b.txt\",\"line\":22,\"text\":\"hello again\"}],\"path\":" +
                        nlohmann::json(shares_[0]).dump() + ",\"total\":2,\"truncated\":false}\n");
  // Checked with ASSERT because the next lines index the list. The tool and its four leading
  // arguments fill 0 to 4, so -e is at 5 and the pattern at 6.
  ASSERT_GE(argv_.size(), 8u);
  EXPECT_EQ(argv_[5], "-e");
  EXPECT_EQ(argv_[6], "-hello");
  EXPECT_EQ(cwd_, shares_[0]);
}

TEST_F(SearchTest, FallsBackToGrepThenUnavailable) {
  tools_ = {"grep"};
  out_ = "x:1:y\n";
  auto r = Get(target("&q=y"));
  EXPECT_EQ(r.Json()["engine"], "grep");
  EXPECT_EQ(argv_[1], "-r");
  tools_.clear();
  auto none = Get(target("&q=y"));
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, EncodeJSON(Json{{"error", "search_unavailable"}, {"hint", "本机既无 rg 也无 grep"}}));
}

TEST_F(SearchTest, CapsMatchesAndMarksTruncation) {
  std::string many;
  for (int i = 1; i <= 1500; i++) many += "f:" + std::to_string(i) + ":x\n";
  out_ = many;
  auto capped = Get(target("&q=x&max=5000")).Json();
  EXPECT_EQ(capped["total"], 1000);
  EXPECT_EQ(capped["truncated"], true);
  // Exactly the limit of lines: nothing more to read, no truncation.
  out_.clear();
  for (int i = 1; i <= 200; i++) out_ += "f:" + std::to_string(i) + ":x\n";
  auto exact = Get(target("&q=x")).Json();
  EXPECT_EQ(exact["total"], 200);
  EXPECT_EQ(exact["truncated"], false);
  // The line after the limit counts even when it does not match.
  out_ += "not a match\n";
  auto extra = Get(target("&q=x&max=abc")).Json();
  EXPECT_EQ(extra["total"], 200);
  EXPECT_EQ(extra["truncated"], true);
  auto three = Get(target("&q=x&max=3")).Json();
  EXPECT_EQ(three["total"], 3);
}

// One line is read, then the next Read blocks until the watchdog kills the process. The end of
// output that follows lets the route answer with its one match.
TEST_F(SearchTest, DeadlineKillsAndAnswersWhatWasRead) {
  deps_.searchTimeout = std::chrono::milliseconds(50);
  out_ = "a:1:x\n";
  hang_ = true;
  auto r = Get(target("&q=x"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["total"], 1);
  EXPECT_EQ(r.Json()["truncated"], true);
}

TEST_F(SearchTest, ExitTwoWithoutOutputIsAFailure) {
  code_ = 2;
  auto r = Get(target("&q=x"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, EncodeJSON(Json{{"error", "search_failed"}, {"hint", "搜索失败（rg 退出码 2，没有任何输出）"}}));
  // Some files unreadable, matches elsewhere: still a success.
  out_ = "a:1:x\n";
  // One output line is enough for exit code 2 to be passed over.
  EXPECT_EQ(Get(target("&q=x")).status, 200);
  // No hits at all is exit code 1 and an empty success.
  out_.clear();
  code_ = 1;
  auto none = Get(target("&q=x")).Json();
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["matches"], Json::array());
}

TEST_F(SearchTest, RequestErrors) {
  // Stays set for the whole test; the two later requests are refused before the route gets as far
  // as starting a tool.
  failStart_ = true;
  auto start = Get(target("&q=x"));
  EXPECT_EQ(start.status, 500);
  EXPECT_EQ(start.Json()["error"], "search_failed");
  EXPECT_EQ(start.Json()["hint"], "fork: no resources");
  auto noQ = Get(target(""));
  EXPECT_EQ(noQ.status, 400);
  EXPECT_EQ(noQ.Json()["hint"], "q 必填（搜索关键词）");
  Write("s1/f.txt", "x");
  auto notDir = Get("/search?q=x&path=" + Esc(P("s1/f.txt")));
  EXPECT_EQ(notDir.status, 400);
  EXPECT_EQ(notDir.Json()["error"], "not_a_dir");
}

// The line of z's fills the reader's 1048576 byte buffer without a line feed, which ends reading,
// so the match in b is never seen. The second script's line of 1000004 bytes still fits.
TEST_F(SearchTest, OverlongLineStopsReadingSilently) {
  out_ = "a:1:x\n" + std::string(1048576 + 10, 'z') + "\nb:2:y\n";
  auto r = Get(target("&q=x")).Json();
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["truncated"], false);
  out_ = "a:1:" + std::string(1000000, 'q') + "\n";
  auto big = Get(target("&q=x")).Json();
  EXPECT_EQ(big["total"], 1);
  EXPECT_EQ(big["matches"][0]["text"].get<std::string>().size(), 1000000u);
}

}  // namespace
}  // namespace fsserver::testing
