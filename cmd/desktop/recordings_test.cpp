/*
 * Runs the recording uploader against a scripted platform and a scratch folder, then compares its
 * journal, log lines, notices, tray rows and HTTP requests with exact expected text. A fresh World
 * per case supplies the callbacks that the Recordings object calls, and those callbacks read
 * World's fields at call time, so a test can change the host, replies or verdicts after
 * construction. An upload is followed through its stages: completeness check, size limit, host and
 * token, file upload, then attaching the returned node to the meeting. The remaining cases cover
 * damaged or unreadable journals, log rotation and the retry round at start.
 */
#include "cmd/desktop/recordings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/base/text.h"
#include "pkg/sys/dir.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/sha256.h"
#include "pkg/sys/testing.h"
#include "pkg/testkit/rawhttp.h"

namespace {

using desktop::Recordings;
using desktop::videoJob;
using sys::path::Join;

// Same words as kVideoTodoTip in texts.h, written out again, so rewording one needs the other
// changed too. It ends in a colon because the log path follows directly.
constexpr const char* kLogTip = "这些共享录像还在本机，没能上传到平台或挂到会议。点一下打开主窗口；日志：";

// A recordings object whose journal lies in a scratch folder ("state/"), with a platform that
// answers each path as scripted and records every request.
struct World {
  // One request as it reached the HTTP callback. A streamed request carries its bytes in a file,
  // so length holds the announced size while body holds only in-memory text.
  struct Seen {
    std::string url, body, auth, type;
    uint64_t length = 0;
    bool streamed = false;
  };
  // With fail set, the callback returns a transport error and status and body are ignored;
  // otherwise any status counts as a delivered response.
  struct Reply {
    int status = 200;
    std::string body;
    bool fail = false;
  };
  // Member order matters here: state is built from scratch.dir, and rec comes last so that it is
  // destroyed before the folder and the fields its callbacks use.
  sys::testing::ScratchDir scratch{"zumrec"};
  std::string state = Join(scratch.dir, "state");
  std::string host = "h.example";
  std::map<std::string, std::string> env;
  // Keys are URL paths without host or query. These defaults let an upload to meeting 42 succeed
  // with node 77; another meeting needs its own attach entry.
  std::map<std::string, Reply> replies = {{"/api/local/share-file", {200, R"({"nodeId": 77})"}},
                                          {"/api/local/meetings/42/video-attach", {200, "{}"}}};
  std::map<std::string, desktop::RecordingVerdict> verdicts;  // by path; else complete when non-empty
  std::vector<Seen> seen;
  std::vector<std::string> errLines, notes;
  std::vector<std::pair<std::string, std::string>> todos;
  desktop::HttpFunc http;
  std::unique_ptr<Recordings> rec;

  World() {
    EXPECT_TRUE(sys::MakeDirs(state));
    // The blank and line end around the token are deliberate: the Authorization header is expected
    // to read "Bearer tok-1", so the uploader has to trim what it reads.
    EXPECT_TRUE(sys::WriteFileAtomic(Join(state, "token"), " tok-1\n"));
    // Captures this, as do the callbacks in Make, so a World must stay at the address where it was
    // built.
    http = [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      Seen s{r.url, r.body, {}, {}, r.bodyLength, r.bodyFile != nullptr};
      // Every header other than Authorization lands in type, so with several of them the last one
      // wins.
      for (const auto& [k, v] : r.headers) (k == "Authorization" ? s.auth : s.type) = v;
      // Recorded before the reply is looked up, so refused connections and unexpected paths count
      // as requests too.
      seen.push_back(s);
      std::string path = r.url.substr(r.url.find('/', r.url.find("://") + 3));
      auto it = replies.find(path.substr(0, path.find('?')));
      if (it == replies.end()) return zum::Fail("unexpected request " + path);
      if (it->second.fail) return zum::Fail("dial tcp: connection refused");
      return sys::HttpResponse{it->second.status, it->second.body, false};
    };
    Make();
  }
  void Make() {
    desktop::RecordingDeps d;
    // An unset variable reads as an empty string, so the process environment never leaks into a
    // test.
    d.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    d.tokenFile = [this] { return Join(state, "token"); };
    d.platformHost = [this] { return host; };
    // Stands in for the real MP4 check, so recordings here can be arbitrary bytes. A scripted
    // verdict wins even over a missing file; without one, a file is complete as soon as it has one
    // byte.
    d.mp4Complete = [this](const std::string& p) {
      if (verdicts.count(p)) return verdicts[p];
      auto info = sys::Stat(p);
      if (!info) return desktop::RecordingVerdict{false, 0, "文件不存在：" + info.error().message};
      return desktop::RecordingVerdict{info->size > 0, int64_t(info->size), info->size > 0 ? "" : "文件是空的（0 字节）"};
    };
    // Forwards through the http field instead of copying it, which lets a test put in the real
    // client after rec has been built.
    d.http = [this](const sys::HttpRequest& r) { return http(r); };
    d.notify = [this](const std::string& title, const std::string& text) { notes.push_back(title + "|" + text); };
    d.brand = [] { return std::string("Corvane 本机连接"); };
    d.showTodo = [this](const std::string& t, const std::string& tip) { todos.emplace_back(t, tip); };
    d.stderrLog = [this](const std::string& line) { errLines.push_back(line); };
    rec = std::make_unique<Recordings>(std::move(d));
  }
  std::string Journal() { return rec->JournalPath(); }
  std::string Recording(const std::string& name, const std::string& data = "MP4-BYTES") {
    std::string p = Join(scratch.dir, name);
    EXPECT_TRUE(sys::WriteFileAtomic(p, data));
    return p;
  }
  // A file of that size without its bytes on disk.
  std::string Sparse(const std::string& name, int64_t size) {
    // The file is created empty and then extended by Truncate, which gives a 200 MiB size without
    // writing 200 MiB of data.
    std::string p = Join(scratch.dir, name);
    EXPECT_TRUE(sys::WriteFileAtomic(p, ""));
    auto w = sys::FileWriter::OpenAppend(p);
    EXPECT_TRUE(w);
    if (w) {
      EXPECT_TRUE(w->Truncate(size));
      EXPECT_TRUE(w->Close());
    }
    return p;
  }
  std::string Log() {
    // A log that does not exist yet reads as empty, so Logged then answers false instead of
    // failing the test.
    auto s = sys::ReadFile(rec->LogPath());
    return s ? *s : "";
  }
  bool Logged(const std::string& part) { return Log().find(part) != std::string::npos; }
  std::vector<std::pair<int64_t, std::string>> Entries() {
    std::vector<std::pair<int64_t, std::string>> out;
    // Reads the journal back from disk through rec and folds the reason into the path: {42,
    // "/r/a.mp4|太大"} is a marked entry, while no bar means no reason was stored. The timestamp is
    // left out because it depends on the clock.
    for (const auto& j : rec->loadVideoJournal()) out.emplace_back(j.meeting_id, j.path + (j.reason.empty() ? "" : "|" + j.reason));
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    if (auto es = sys::ReadDir(state))
      for (const auto& e : *es) out.push_back(e.name);
    return out;
  }
};

using Entries = std::vector<std::pair<int64_t, std::string>>;

// ---- journal ----

TEST(VideoJournal, EntriesAreKeptPerMeetingAndPathAndRemovedByPath) {
  World w;
  w.rec->journalAdd(42, "/r/a.mp4");
  w.rec->journalAdd(42, "/r/a.mp4");
  EXPECT_EQ(w.Entries(), (Entries{{42, "/r/a.mp4"}})) << "the same pair twice makes one entry";
  w.rec->journalAdd(43, "/r/a.mp4");
  w.rec->journalAdd(44, "/r/b.mp4");
  EXPECT_EQ(w.Entries(), (Entries{{42, "/r/a.mp4"}, {43, "/r/a.mp4"}, {44, "/r/b.mp4"}}));
  // Marking goes by path alone, so the entries of meetings 42 and 43 both get the reason while the
  // one for 44 stays untouched.
  w.rec->journalMark("/r/a.mp4", "太大");
  EXPECT_EQ(w.Entries(), (Entries{{42, "/r/a.mp4|太大"}, {43, "/r/a.mp4|太大"}, {44, "/r/b.mp4"}}));
  w.rec->journalDone("/r/a.mp4");
  EXPECT_EQ(w.Entries(), (Entries{{44, "/r/b.mp4"}})) << "one path under two meetings goes at once";
  EXPECT_TRUE(sys::Stat(w.Journal()));
  w.rec->journalDone("/r/b.mp4");
  auto gone = sys::Stat(w.Journal());
  // An empty journal is expressed by having no file. The error kind is checked as well, because a
  // Stat that failed for another reason would not prove the removal.
  ASSERT_FALSE(gone) << "the journal file stays after its last entry went";
  EXPECT_TRUE(sys::IsNotExist(gone.error()));
  EXPECT_EQ(w.Names(), std::vector<std::string>{"token"}) << "no temporary file stays";
}

TEST(VideoJournal, TheFileIsAnIndentedArrayWithoutFinalLineEnd) {
  World w;
  // The smallest 64-bit integer has to be computed, since 9223372036854775808 does not fit a
  // signed literal before the minus is applied. The path adds backslashes, quotes and non-ASCII
  // text to show which characters get escaped.
  w.rec->journalAdd(-9223372036854775807LL - 1, "C:\\录像\\a \"b\".mp4");
  w.rec->journalAdd(7, "/r/b.mp4");
  w.rec->journalMark("/r/b.mp4", "产物不完整：x");
  auto text = sys::ReadFile(w.Journal());
  ASSERT_TRUE(text);
  auto jobs = w.rec->loadVideoJournal();
  ASSERT_EQ(jobs.size(), 2u);
  // Timestamps are taken from the decoded entries because they come from the clock. The rest is
  // fixed byte for byte: key order, two-space indents, Chinese text unescaped, and no reason key
  // when the reason is empty.
  std::string want = "[\n  {\n    \"meeting_id\": -9223372036854775808,\n    \"path\": \"C:\\\\录像\\\\a \\\"b\\\".mp4\",\n    \"at\": \"" +
                     jobs[0].at + "\"\n  },\n  {\n    \"meeting_id\": 7,\n    \"path\": \"/r/b.mp4\",\n    \"at\": \"" + jobs[1].at +
                     "\",\n    \"reason\": \"产物不完整：x\"\n  }\n]";
  EXPECT_EQ(*text, want);
  // RFC 3339 in whole seconds with the offset ("Z" at zero).
  const std::string& at = jobs[0].at;
  // "2026-12-17T10:15:00Z" has 20 characters; an offset such as "+08:00" in place of the Z makes
  // 25, with its sign at index 19.
  EXPECT_TRUE((at.size() == 20 && at[19] == 'Z') || (at.size() == 25 && (at[19] == '+' || at[19] == '-'))) << at;
  // Unix permission bits carry no meaning under Wine, so the owner-only mode is checked just on a
  // native run.
  if (!sys::testing::UnderWine()) {
    auto info = sys::Stat(w.Journal());
    EXPECT_EQ(info->mode & 0777, 0600u);
  }
}

// Wrong types are refused rather than converted, and one bad entry rejects the whole array, so a
// decoded list is never a partial one. The literal null counts as an empty list, but empty text is
// an error. 9223372036854775808 is one above the largest signed 64-bit value and must not wrap to
// a negative id.
TEST(VideoJournal, DecodingAcceptsOnlyAnArrayOfEntries) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    size_t count;
  };
  Row rows[] = {
      {"empty array", "[]", true, 0},
      {"null", "null", true, 0},
      {"unknown keys ignored", R"([{"meeting_id": 1, "path": "/a", "at": "t", "x": [1]}])", true, 1},
      {"object", R"({"meeting_id": 1})", false, 0},
      {"broken", "[{", false, 0},
      {"empty text", "", false, 0},
      {"id as text", R"([{"meeting_id": "1"}])", false, 0},
      {"id with a fraction", R"([{"meeting_id": 1.5}])", false, 0},
      {"id beyond 64 bits", R"([{"meeting_id": 9223372036854775808}])", false, 0},
      {"path a number", R"([{"meeting_id": 1, "path": 3}])", false, 0},
      {"entry a number", "[1]", false, 0},
  };
  for (const auto& r : rows) {
    auto got = desktop::DecodeVideoJournal(r.text);
    EXPECT_EQ(got.has_value(), r.ok) << r.name;
    if (got && r.ok) {
      EXPECT_EQ(got->size(), r.count) << r.name;
    }
  }
}

TEST(VideoJournal, AnUnparsableJournalIsKeptAsideBeforeASaveReplacesIt) {
  World w;
  // Cut off in the middle of an entry, as an interrupted write would leave it. Loading only logs
  // and reports nothing pending; the rename happens at the next save.
  ASSERT_TRUE(sys::WriteFileAtomic(w.Journal(), "[{\"meeting_id\": 1, \"path\": "));
  EXPECT_TRUE(w.rec->loadVideoJournal().empty());
  EXPECT_TRUE(w.Logged("共享录像日记解析失败（" + w.Journal() + "）："));
  EXPECT_TRUE(w.Logged("——本轮按没有待办处理（**待办不会自动恢复**，需要人工看一眼这个文件）\n"));
  w.rec->journalAdd(5, "/r/c.mp4");
  EXPECT_EQ(w.Entries(), (Entries{{5, "/r/c.mp4"}}));
  // The new name begins with a fixed prefix but its ending is not known in advance, so the folder
  // is searched. Exactly one copy may exist, holding the original bytes.
  std::vector<std::string> aside;
  for (const auto& n : w.Names())
    if (n.starts_with("meeting-video-pending.json.bad-")) aside.push_back(n);
  ASSERT_EQ(aside.size(), 1u) << "the unparsable journal is kept under a new name";
  EXPECT_EQ(*sys::ReadFile(Join(w.state, aside[0])), "[{\"meeting_id\": 1, \"path\": ");
  EXPECT_TRUE(w.Logged(" → " + Join(w.state, aside[0])));
}

TEST(VideoJournal, AnUnreadableJournalIsNeverReplaced) {
  World w;
  // Reading a folder as a file fails with something other than "not found", which is what
  // separates unreadable from absent. The inner folder serves as proof that neither the add nor
  // the removal below replaced it.
  ASSERT_TRUE(sys::MakeDirs(Join(w.Journal(), "inside")));  // a folder where the file belongs
  EXPECT_TRUE(w.rec->loadVideoJournal().empty());
  EXPECT_TRUE(w.Logged("共享录像日记读不出来（" + w.Journal() + "）："));
  EXPECT_TRUE(w.Logged("——本轮按没有待办处理（已录文件不删，但这次补挂会漏）\n"));
  w.rec->journalAdd(5, "/r/c.mp4");
  w.rec->journalDone("/r/c.mp4");
  EXPECT_TRUE(sys::Stat(Join(w.Journal(), "inside"))) << "the save was skipped";
  EXPECT_TRUE(w.Logged("这次不覆盖它"));
}

TEST(VideoJournal, TemporaryFilesAreSweptOnlyOnceAMinuteOld) {
  World w;
  // The ages are all measured from one instant. Exactly 60 seconds already counts as old, and the
  // ".bak" file is ten minutes old yet stays, so the name has to match as well as the age.
  auto now = std::chrono::system_clock::now();
  auto ns = [&](int seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((now - std::chrono::seconds(seconds)).time_since_epoch()).count();
  };
  std::string fresh = w.Journal() + ".tmp.11.1", old = w.Journal() + ".tmp.12.2", other = w.Journal() + ".bak";
  for (const auto& p : {fresh, old, other}) ASSERT_TRUE(sys::WriteFileAtomic(p, "[]"));
  ASSERT_TRUE(sys::SetModTime(fresh, ns(30)));
  ASSERT_TRUE(sys::SetModTime(old, ns(60)));
  ASSERT_TRUE(sys::SetModTime(other, ns(600)));
  w.rec->sweepJournalTemps();
  EXPECT_TRUE(sys::Stat(fresh));
  EXPECT_FALSE(sys::Stat(old));
  EXPECT_TRUE(sys::Stat(other));
  EXPECT_TRUE(w.Logged(" 日记临时件还新鲜（" + fresh + "，30s 前改过）——像是在途写者，这一轮不碰它\n")) << w.Log();
  EXPECT_TRUE(w.Logged(" 清掉上次留下的日记临时件：" + old + "\n")) << w.Log();
}

// ---- log ----

TEST(VideoLog, ALogAboveOneMebibyteIsMovedAsideBeforeTheNextLine) {
  struct Row {
    uint64_t size;
    bool rotated;
  };
  // 1048576 is 1024 * 1024. A log of exactly that size still takes the next line; one byte more
  // moves it to ".1" first, overwriting the older log there.
  for (Row r : {Row{1048576, false}, Row{1048577, true}}) {
    World w;
    ASSERT_TRUE(sys::WriteFileAtomic(w.rec->LogPath(), std::string(r.size, 'x')));
    ASSERT_TRUE(sys::WriteFileAtomic(w.rec->LogPath() + ".1", "older"));
    w.rec->videoLogf("第一行");
    auto log = sys::ReadFile(w.rec->LogPath());
    auto prev = sys::ReadFile(w.rec->LogPath() + ".1");
    ASSERT_TRUE(log && prev);
    if (r.rotated) {
      EXPECT_EQ(prev->size(), r.size) << "the big log replaced the older one";
      // Under 100 bytes means the new log holds just this one line with its leading timestamp, and
      // nothing of the moved text.
      EXPECT_TRUE(log->ends_with(" 第一行\n") && log->size() < 100) << *log;
    } else {
      EXPECT_EQ(*prev, "older");
      EXPECT_TRUE(log->starts_with(std::string(r.size, 'x')) && log->ends_with(" 第一行\n"));
    }
    // The stderr line carries the prefix but neither timestamp nor line end, and it appears once
    // whether or not the log was rotated.
    EXPECT_EQ(w.errLines, std::vector<std::string>{"[meeting-video] 第一行"});
  }
}

// ---- to-do ----

TEST(VideoTodo, TheTrayNamesTheCountAndTheFirstEntry) {
  World w;
  EXPECT_EQ(w.rec->videoPending(), (std::pair<int, std::string>{0, ""}));
  // A pair of empty strings means there is nothing to show in the tray.
  EXPECT_EQ(w.rec->TodoRow(), (std::pair<std::string, std::string>{}));
  w.rec->journalAdd(1, "/r/first.mp4");
  w.rec->journalAdd(2, "/r/second.mp4");
  w.rec->journalMark("/r/first.mp4", "超过上传上限（1 字节 > 0 字节）");
  auto [title, tip] = w.rec->TodoRow();
  EXPECT_EQ(title, "共享录像：2 段还没传上去（点开主窗口）");
  // The first entry in journal order is named with its reason, and the rest become a count: two
  // pending entries give "另有 1 段".
  EXPECT_EQ(tip, kLogTip + w.rec->LogPath() + "；最近一条：/r/first.mp4（超过上传上限（1 字节 > 0 字节）），另有 1 段");
  // Without a latest entry the tip stops after the log path. A negative count, as in the next
  // check, is treated like zero.
  EXPECT_EQ(desktop::videoTodoSummary(1, "", "L"), (std::pair<std::string, std::string>{"共享录像：1 段还没传上去（点开主窗口）", kLogTip + std::string("L")}));
  EXPECT_EQ(desktop::videoTodoSummary(-1, "x", "L"), (std::pair<std::string, std::string>{}));
}

TEST(VideoTodo, ShortReasonsJoinBlanksAndStopAtEightyCharacters) {
  // Runs of blanks collapse to one space and the ends are trimmed; U+3000, the full-width space,
  // counts as a blank too.
  EXPECT_EQ(desktop::shortReason("  a \t\n b\u3000c  "), "a b c");
  std::string eighty;
  // The limit counts characters, not bytes: 80 of these take 240 bytes in UTF-8 and still pass
  // uncut. The 81st is replaced by the ellipsis.
  for (int i = 0; i < 80; i++) eighty += "录";
  EXPECT_EQ(desktop::shortReason(eighty), eighty);
  EXPECT_EQ(desktop::shortReason(eighty + "像"), eighty + "…");
}

// ---- uploads ----

TEST(VideoUpload, TheLimitIsExactlyTwoHundredMebibytes) {
  World w;
  // 200 * 1024 * 1024 is 209715200, so the pair straddles the limit by one byte.
  std::string at = w.Sparse("at.mp4", 209715200), over = w.Sparse("over.mp4", 209715201);
  EXPECT_TRUE(w.rec->uploadMeetingRecording(42, at));
  // A successful upload takes two requests: the file itself, then the attach call that ties the
  // node to the meeting.
  ASSERT_EQ(w.seen.size(), 2u);
  EXPECT_EQ(w.seen[0].length, 209715200u);
  EXPECT_TRUE(w.seen[0].streamed);

  EXPECT_FALSE(w.rec->uploadMeetingRecording(42, over));
  EXPECT_EQ(w.seen.size(), 2u) << "nothing is sent for a file above the limit";
  // The oversized file stays in the journal with a reason, unlike a network failure, which leaves
  // the entry unmarked and open to a retry.
  EXPECT_EQ(w.Entries(), (Entries{{42, over + "|超过上传上限（209715201 字节 > 209715200 字节）"}}));
  EXPECT_TRUE(w.Logged("共享录像没能挂到会议 #42（" + over + "）：文件 209715201 字节超过上传上限 209715200 字节，如实不传\n"));
  ASSERT_EQ(w.notes.size(), 2u);
  // The first notice belongs to the upload that succeeded, so the refusal is the second.
  EXPECT_EQ(w.notes[1], "Corvane 本机连接|会议 #42 的共享录像没能上传：文件 209715201 字节超过上传上限 209715200 字节，如实不传（文件留在本机）");
}

TEST(VideoUpload, AHostStoredWithASchemeIsUsedWithout) {
  struct Row {
    std::string stored, plain, url;
  };
  Row rows[] = {
      {" https://h.example ", "", "https://h.example/api/local/share-file?name=a+b%26c.mp4&mime=video%2Fmp4"},
      {"http://h.example:8080", "1", "http://h.example:8080/api/local/share-file?name=a+b%26c.mp4&mime=video%2Fmp4"},
      {"h.example", "0", "https://h.example/api/local/share-file?name=a+b%26c.mp4&mime=video%2Fmp4"},
  };
  for (const auto& r : rows) {
    World w;
    w.host = r.stored;
    w.env["ZUM_DEV_PLAIN"] = r.plain;
    EXPECT_TRUE(w.rec->uploadMeetingRecording(42, w.Recording("a b&c.mp4")));
    ASSERT_EQ(w.seen.size(), 2u) << r.stored;
    EXPECT_EQ(w.seen[0].url, r.url);
    EXPECT_EQ(w.seen[1].url.substr(w.seen[1].url.find("/api")), "/api/local/meetings/42/video-attach");
  }
}

TEST(VideoUpload, EveryFailureIsReportedAndKeepsTheEntry) {
  // requests tells how far the upload got: 0 stopped before the network, 1 failed on the file, 2
  // failed on attaching. Each setup runs twice, on the loud and on the quiet World.
  struct Row {
    const char* name;
    std::function<void(World&)> setup;
    std::string reason;
    size_t requests;
  };
  Row rows[] = {
      {"no host", [](World& w) { w.host = " https:// "; }, "本机还没连过平台（连上后会自动补挂）", 0},
      {"no token", [](World& w) { (void)sys::WriteFileAtomic(Join(w.state, "token"), " \n"); }, "本机没有设备 token（重新登录后会补挂）", 0},
      {"token file missing", [](World& w) { (void)sys::Remove(Join(w.state, "token")); }, "本机没有设备 token（重新登录后会补挂）", 0},
      {"transport", [](World& w) { w.replies["/api/local/share-file"].fail = true; }, "上传失败：dial tcp: connection refused", 1},
      {"status", [](World& w) { w.replies["/api/local/share-file"] = {413, " too big \n"}; }, "上传失败：HTTP 413：too big", 1},
      {"no node id", [](World& w) { w.replies["/api/local/share-file"] = {200, R"( {"nodeId": 0} )"}; },
       R"(上传失败：响应读不懂：{"nodeId": 0})", 1},
      {"node id as text", [](World& w) { w.replies["/api/local/share-file"] = {200, R"({"nodeId": "7"})"}; },
       R"(上传失败：响应读不懂：{"nodeId": "7"})", 1},
      {"attach refused", [](World& w) { w.replies["/api/local/meetings/42/video-attach"] = {404, "no meeting"}; },
       "已上传（节点 77）但挂会失败：HTTP 404：no meeting", 2},
  };
  for (const auto& r : rows) {
    World w;
    r.setup(w);
    std::string p = w.Recording("m.mp4");
    EXPECT_FALSE(w.rec->uploadMeetingRecording(42, p)) << r.name;
    EXPECT_EQ(w.seen.size(), r.requests) << r.name;
    // No bar after the path, so no reason was stored and the retry round will try this entry
    // again.
    EXPECT_EQ(w.Entries(), (Entries{{42, p}})) << r.name << ": retried at the next start";
    EXPECT_TRUE(w.Logged("共享录像没能挂到会议 #42（" + p + "）：" + r.reason + "\n")) << r.name << "\n" << w.Log();
    ASSERT_EQ(w.notes.size(), 1u) << r.name;
    // The notice shows the shortened reason, while the log line above it keeps the full one.
    EXPECT_EQ(w.notes[0], "Corvane 本机连接|会议 #42 的共享录像没能上传：" + desktop::shortReason(r.reason) + "（文件留在本机）");
    ASSERT_FALSE(w.todos.empty()) << r.name;
    EXPECT_EQ(w.todos.back().first, "共享录像：1 段还没传上去（点开主窗口）") << r.name;

    // The quiet form only logs.
    World q;
    r.setup(q);
    // Passing false suppresses the notice for a single recording, as in the retry round, which
    // sends one summary instead. The return value and the journal entry do not depend on it.
    EXPECT_FALSE(q.rec->uploadMeetingRecordingOpts(42, q.Recording("m.mp4"), false)) << r.name;
    EXPECT_TRUE(q.notes.empty()) << r.name;
    EXPECT_TRUE(q.Logged("：" + r.reason + "（启动补挂这一轮不弹单条通知）\n")) << r.name;
  }
}

TEST(VideoUpload, AnIncompleteRecordingIsNotJournalled) {
  World w;
  std::string p = w.Recording("cut.mp4");
  // A scripted verdict is needed because the file has bytes and would otherwise count as complete.
  w.verdicts[p] = {false, 9, "mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）"};
  EXPECT_FALSE(w.rec->uploadMeetingRecording(42, p));
  EXPECT_TRUE(w.seen.empty());
  // A recording that is already broken when handed over never enters the journal, so nothing would
  // retry it. One found broken during the retry round keeps its entry and is marked.
  EXPECT_TRUE(w.Entries().empty());
  EXPECT_FALSE(sys::Stat(w.Journal()));
  EXPECT_TRUE(w.Logged("：产物不可用（不上传）：mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）\n"));
}

TEST(VideoUpload, ARecordingReachesALocalServerWithItsBytesAndIsAttached) {
  World w;
  // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992. The id must therefore
  // stay an integer from the reply to the attach body.
  std::vector<std::string> replies = {testkit::HttpReplyBytes(200, R"({"nodeId": 9007199254740993})"),
                                      testkit::HttpReplyBytes(200, "{}")};
  std::atomic<size_t> n{0};
  // Replies alternate by arrival: the first request gets the node id, the second the empty object.
  // This relies on the upload and the attach call coming in that order.
  testkit::RawHttpServer srv([&](const std::string&, const testkit::RawHttpServer::Send& send) { send(replies[n++ % 2]); });
  // From here on real requests go out, so World's scripted replies and its seen list are not used.
  w.http = sys::HttpDo;
  std::string base = srv.URL("");
  w.host = base.substr(std::string("http://").size());
  w.env["ZUM_DEV_PLAIN"] = "1";
  std::string data;
  // The pattern repeats every 251 bytes, a prime length, so a lost, repeated or shifted block of a
  // usual power-of-two buffer size would show in the comparison.
  for (int i = 0; i < 700000; i++) data += static_cast<char>(i * 7 % 251);
  std::string p = w.Recording("meeting-42-20261217-101500.mp4", data);
  ASSERT_TRUE(w.rec->uploadMeetingRecording(42, p)) << w.Log();

  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 2u);
  auto headerOf = [](const std::string& head, const std::string& name) {
    std::string lower = text::ToLowerASCII(head);
    // Matching from the preceding line break up to the colon keeps a name from being found inside
    // another header or a value. Lowering ASCII letters keeps the length, so the position is valid
    // in the original head as well.
    size_t at = lower.find("\r\n" + text::ToLowerASCII(name) + ":");
    if (at == std::string::npos) return std::string();
    // The 3 skips the two line-break characters and the colon. For "\r\nExpect: x" the value
    // starts 9 characters after the match.
    size_t from = at + name.size() + 3, end = head.find("\r\n", from);
    return std::string(text::Trim(head.substr(from, end - from)));
  };
  EXPECT_TRUE(seen[0].head.starts_with("POST /api/local/share-file?name=meeting-42-20261217-101500.mp4&mime=video%2Fmp4 HTTP/1.1\r\n"))
      << seen[0].head;
  EXPECT_EQ(headerOf(seen[0].head, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(headerOf(seen[0].head, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(headerOf(seen[0].head, "Content-Length"), "700000");
  // headerOf answers an empty string for a missing header, so this demands that the client does
  // not ask for a 100-continue round.
  EXPECT_EQ(headerOf(seen[0].head, "Expect"), "");
  EXPECT_TRUE(seen[0].body == data) << "the body is the file";
  EXPECT_TRUE(seen[1].head.starts_with("POST /api/local/meetings/42/video-attach HTTP/1.1\r\n")) << seen[1].head;
  EXPECT_EQ(headerOf(seen[1].head, "Content-Type"), "application/json");
  EXPECT_EQ(headerOf(seen[1].head, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[1].body, R"({"node_id":9007199254740993})");

  EXPECT_FALSE(sys::Stat(w.Journal())) << "attached: the journal is gone";
  EXPECT_TRUE(sys::Stat(p)) << "the local file stays";
  EXPECT_TRUE(w.Logged(" 共享录像开始上传：会议 #42，" + p + "（700000 字节）\n"));
  EXPECT_TRUE(w.Logged(" 共享录像已挂到会议 #42（节点 9007199254740993，700000 字节）——本机仍保留一份：" + p + "（可自行删除）\n"));
  ASSERT_EQ(w.notes.size(), 1u);
  EXPECT_EQ(w.notes[0], "Corvane 本机连接|会议 #42 的共享录像已进资料库；本机还留了一份：" + p + "（可自行删除）");
  ASSERT_FALSE(w.todos.empty());
  // The last tray update is an empty pair, which clears the row once nothing is pending.
  EXPECT_EQ(w.todos.back(), (std::pair<std::string, std::string>{}));
}

// ---- retry at start ----

TEST(VideoRetry, EachEntryIsUploadedDroppedOrMarked) {
  World w;
  std::string done = w.Recording("done.mp4"), cut = w.Recording("cut.mp4"), failing = w.Recording("failing.mp4");
  std::string gone = Join(w.scratch.dir, "gone.mp4"), marked = w.Recording("marked.mp4");
  w.verdicts[cut] = {false, 9, "不是 mp4（缺 ftyp 原子）"};
  w.replies["/api/local/meetings/43/video-attach"] = {500, "later"};
  // One job per outcome, in order: uploaded, file gone, incomplete, attach refused, and already
  // marked with a reason.
  std::vector<videoJob> jobs = {{42, done, "t", ""}, {42, gone, "t", ""}, {42, cut, "t", ""},
                                {43, failing, "t", ""}, {44, marked, "t", "超过上传上限（1 字节 > 0 字节）"}};
  ASSERT_TRUE(sys::WriteFileAtomic(w.Journal(), desktop::EncodeVideoJournal(jobs)));
  std::string temp = w.Journal() + ".tmp.1.1";
  ASSERT_TRUE(sys::WriteFileAtomic(temp, "["));
  // Time zero is far more than a minute ago, so the sweep may delete this leftover.
  ASSERT_TRUE(sys::SetModTime(temp, 0));

  w.rec->retryPendingRecordings();

  EXPECT_FALSE(sys::Stat(temp)) << "the sweep ran first";
  // The uploaded and the vanished file leave the journal. The incomplete one gains a reason, the
  // refused one stays unmarked for the next start, and the marked one is unchanged.
  EXPECT_EQ(w.Entries(), (Entries{{42, cut + "|产物不完整：不是 mp4（缺 ftyp 原子）"}, {43, failing}, {44, marked + "|超过上传上限（1 字节 > 0 字节）"}}));
  EXPECT_TRUE(w.Logged(" 共享录像日记：文件已不在（" + gone + "），销账\n"));
  EXPECT_TRUE(w.Logged(" 共享录像日记：产物不完整（" + cut + "：不是 mp4（缺 ftyp 原子）），不当录像上传——留在待办里给人看，不再重试\n"));
  EXPECT_TRUE(w.Logged("（启动补挂这一轮不弹单条通知）\n"));
  // One summary for the whole round, counting only the upload that was tried and failed. The tray
  // counts all 3 entries left, and the successful upload raises no notice of its own.
  EXPECT_EQ(w.notes, std::vector<std::string>{"Corvane 本机连接|还有 1 段共享录像没能上传（文件留在本机，见托盘与日志）"});
  ASSERT_FALSE(w.todos.empty());
  EXPECT_EQ(w.todos.back().first, "共享录像：3 段还没传上去（点开主窗口）");
  std::vector<std::string> urls;
  for (const auto& s : w.seen) urls.push_back(s.url.substr(s.url.find("/api")));
  // Requests follow journal order, and the missing, incomplete and marked entries cause none.
  EXPECT_EQ(urls, (std::vector<std::string>{"/api/local/share-file?name=done.mp4&mime=video%2Fmp4", "/api/local/meetings/42/video-attach",
                                            "/api/local/share-file?name=failing.mp4&mime=video%2Fmp4", "/api/local/meetings/43/video-attach"}));
}

}  // namespace
