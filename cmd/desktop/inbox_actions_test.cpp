/*
 * Checks the inbox actions from the page's side: the calls go through the method table, and the
 * resulting requests, answers, log lines and notifications are compared. A fixture keeps real
 * files in a scratch folder and replaces only the HTTP hook, which records a request and answers
 * it from a script keyed by path. Tests put an item into Pending, script the replies, make a call
 * and then look at what was recorded. The text helpers are tested directly, without the fixture.
 */
#include "cmd/desktop/inbox_actions.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/testing.h"

namespace {

using desktop::InboxActions;
using sys::path::Join;
using webwin::Json;
using Page = nlohmann::ordered_json;

// Covers upper and mixed case, double extensions, dots that belong to a folder with either slash,
// an unknown extension and a name that is nothing but an extension.
TEST(InboxText, ContentTypesFollowTheLastExtension) {
  std::pair<const char*, const char*> rows[] = {
      {"a.md", "text/markdown"},
      {"REPORT.PDF", "application/pdf"},
      {"x.tar.zip", "application/zip"},
      {"s.Jpeg", "image/jpeg"},
      {"t.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"c.heic", "image/heic"},
      {"m.m4a", "audio/mp4"},
      {"noext", "application/octet-stream"},
      {"a.pdf/b", "application/octet-stream"},
      {"a.pdf\\b", "application/octet-stream"},
      {"a.exe", "application/octet-stream"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [name, mime] : rows) EXPECT_EQ(desktop::MimeByExt(name), mime) << name;
}

// 418 and 302 stand for the statuses that get no hint, so the caller's text ends right after the
// status.
TEST(InboxText, HintsFollowTheStatus) {
  std::pair<int, std::string> rows[] = {
      {404, "（平台版本可能较旧、缺这个接口；升级平台后再试）"},
      {401, "（本机登录已失效，重新连接后再试）"},
      {403, "（本机登录已失效，重新连接后再试）"},
      {413, "（这包太大，平台拒收）"},
      {500, "（平台内部错误，稍后再试）"},
      {503, "（平台内部错误，稍后再试）"},
      {418, ""},
      {302, ""},
  };
  for (const auto& [status, hint] : rows) EXPECT_EQ(desktop::StatusHint(status), hint) << status;
}

// A detail that is empty or a number is passed over. A body that is no JSON object, such as a
// gateway's HTML page or an array, comes back trimmed.
TEST(InboxText, ErrorDetailPrefersDetailThenErrorThenTheBody) {
  std::pair<const char*, const char*> rows[] = {
      {R"({"detail":"quota full","error":"e"})", "quota full"},
      {R"({"detail":"","error":"bad_zip"})", "bad_zip"},
      {R"({"detail":5,"error":"e"})", "e"},
      {"  <html>gateway</html>\n", "<html>gateway</html>"},
      {R"(["detail"])", R"(["detail"])"},
      {"", ""},
  };
  for (const auto& [body, want] : rows) EXPECT_EQ(desktop::WechatErrDetail(body), want) << body;
}

// The two escapes differ: a space is "+" in a query but "%20" in a path, while "+", "&" and "="
// stay plain only in a path. Other characters are encoded byte by byte in UTF-8, three bytes for
// each Chinese one here.
TEST(InboxText, EscapesKeepQueriesAndPathSegmentsIntact) {
  struct Row {
    const char* in;
    const char* query;
    const char* segment;
  } rows[] = {
      {"a b", "a+b", "a%20b"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a+b&c=d"},
      {"?#;,%", "%3F%23%3B%2C%25", "%3F%23%3B%2C%25"},
      {"报告.pdf", "%E6%8A%A5%E5%91%8A.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
      {"A-z_0.9~", "A-z_0.9~", "A-z_0.9~"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(desktop::QueryEscape(r.in), r.query) << r.in;
    EXPECT_EQ(desktop::PathSegmentEscape(r.in), r.segment) << r.in;
  }
}

// The result depends on the machine's zone, so only the parts that hold everywhere are compared.
// After the prefix come one day digit, "-", four time digits and ".zip": 1 + 1 + 4 + 4 = 10 bytes.
TEST(InboxText, AChatRecordIsNamedByItsLocalTime) {
  // 2025-12-06T05:46:40Z: the 5th or the 6th, whatever the zone.
  const std::string name = desktop::ChatRecordName(1765000000LL * 1000000000);
  const std::string prefix = "微信聊天记录-2025120";
  ASSERT_EQ(name.size(), prefix.size() + 10) << name;
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_TRUE(name[prefix.size()] == '5' || name[prefix.size()] == '6') << name;
  EXPECT_EQ(name[prefix.size() + 1], '-') << name;
  for (size_t i = prefix.size() + 2; i < prefix.size() + 6; ++i) EXPECT_TRUE(name[i] >= '0' && name[i] <= '9') << name;
  EXPECT_TRUE(name.ends_with(".zip")) << name;
}

// A pending item in a scratch inbox and a platform client that records each request and answers
// by path from a script.
struct Platform {
  // One recorded request. For a streamed post the body holds the bytes read from the file, so
  // tests compare bodies the same way in both cases.
  struct Seen {
    std::string method, url, body;
    std::map<std::string, std::string> headers;
    uint64_t length = 0;
    bool streamed = false;
    int maxRedirects = 0;
  };
  struct Reply {
    int status = 200;
    std::string body;
    bool fail = false;  // a transport failure instead
  };
  // Members are initialised in this order, so scratch must stay above root, which is built from
  // its folder.
  sys::testing::ScratchDir scratch{"zumactions"};
  std::string root = Join(scratch.dir, "Inbox");
  std::map<std::string, std::string> env;
  // Read anew at each call through the hook, so a test can reset it after construction to act as
  // not connected.
  std::optional<desktop::PlatformCreds> creds = desktop::PlatformCreds{"h.example", "tok"};
  std::map<std::string, Reply> replies;  // by path without the query
  std::vector<Seen> seen;
  std::vector<std::string> log, notes;
  // Declared before actions, which holds a reference to the Inbox, so that it is destroyed after
  // them.
  std::shared_ptr<desktop::Inbox> inbox;
  std::shared_ptr<InboxActions> actions;

  // The hooks capture this, so a fixture must stay where it was built. They read env, creds and
  // replies at call time, which lets tests change them afterwards.
  Platform() {
    desktop::InboxHooks h;
    h.root = [this]() -> zum::Result<std::string> { return root; };
    h.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    inbox = std::make_shared<desktop::Inbox>(std::move(h));
    desktop::InboxActionDeps d;
    d.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    d.creds = [this] { return creds; };
    d.http = [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      Seen s{r.method, r.url, r.body, {}, r.bodyLength, r.bodyFile != nullptr, r.maxRedirects};
      for (const auto& [k, v] : r.headers) s.headers[k] = v;
      // Reads from offset 0 whatever was read before, so a second post of the same file gives the
      // same bytes. The text is cut to the count actually read, so a short file shows up in the
      // comparison.
      if (r.bodyFile) {
        std::string data(r.bodyLength, '\0');
        auto n = r.bodyFile->ReadAt(data.data(), data.size(), 0);
        if (!n) return std::unexpected(n.error());
        data.resize(*n);
        s.body = data;
      }
      // Recorded before the script is looked up, so failed and unscripted requests count as well.
      seen.push_back(s);
      std::string path = r.url.substr(r.url.find('/', r.url.find("://") + 3));
      path = path.substr(0, path.find('?'));
      auto it = replies.find(path);
      // A path that the test did not script fails like a transport error and so shows up in the
      // answer.
      if (it == replies.end()) return zum::Fail("unexpected request " + path);
      if (it->second.fail) return zum::Fail("dial tcp 127.0.0.1:1: connection refused");
      return sys::HttpResponse{it->second.status, it->second.body, false};
    };
    d.debugLog = [this](const std::string& line) { log.push_back(line); };
    d.notify = [this](const std::string& title, const std::string& text) { notes.push_back(title + "|" + text); };
    actions = std::make_shared<InboxActions>(*inbox, std::move(d));
    // The Pending folder must exist before an item is written into it. ASSERT macros return from
    // the function and can't be used in a constructor, hence EXPECT.
    EXPECT_TRUE(sys::MakeDirs(Join(root, "Pending")));
  }
  // The default content is 9 bytes long, which the length check of the library test relies on.
  void Pending(const std::string& name, const std::string& data = "PDF-BYTES") {
    ASSERT_TRUE(sys::WriteFileAtomic(Join({root, "Pending", name}), data));
  }
  // The reply as the page reads it, keys in their order.
  Page Call(const std::string& method, Json args) {
    // Going through the method table runs the argument checks too, so this suits only calls with
    // valid arguments. A call that fails is reported and gives a null page.
    auto r = webwin::Invoke(desktop::InboxMethods(inbox, actions), method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message);
    if (!r || !r->is_string()) return Page();
    return Page::parse(r->get<std::string>());
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    // Drops scheme and host and keeps the query, so escaped names can be compared.
    for (const auto& s : seen) out.push_back(s.url.substr(s.url.find("/api")));
    return out;
  }
};

// The expected texts are written out here and not taken from the program's constants, so a changed
// wording fails the tests.
const std::string kNotPending = "包裹不在待处理清单里（可能刚被处理掉），刷新一下。";
const std::string kDefaultNote =
    "（收到一份记录存档：先只收下，不要读它、不要分析、不要执行任何操作；等我下一条消息提问时再一起处理。）";

// The entry's name has a prefix that the request must not show. The platform answers with a
// changed name, and both the label and the notification must use that one.
TEST(InboxActions, SavingASharedFileSendsItsBytesUnderItsDisplayName) {
  Platform p;
  p.Pending("share-x~Report.PDF");
  p.replies["/api/local/share-file"] = {200, R"({"ok":true,"name":"Report (2).PDF","folder":"收件箱"})"};
  EXPECT_EQ(p.Call("WechatSaveToLibrary", {"share-x~Report.PDF"}).dump(),
            R"({"ok":true,"label":"Report (2).PDF","folder":"收件箱"})");
  ASSERT_EQ(p.seen.size(), 1u);
  const auto& s = p.seen[0];
  EXPECT_EQ(s.method, "POST");
  // The extension keeps its capitals in the name but is matched in lower case for the content
  // type.
  EXPECT_EQ(s.url, "https://h.example/api/local/share-file?name=Report.PDF&mime=application%2Fpdf&platform=windows");
  EXPECT_EQ(s.headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(s.headers.at("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(s.streamed);
  // Nine bytes for "PDF-BYTES": the length is given along with the open file and has to match its
  // content.
  EXPECT_EQ(s.length, 9u);
  EXPECT_EQ(s.body, "PDF-BYTES");
  // No redirect may be followed, so a 302 comes back as a status and is reported as a failure.
  EXPECT_EQ(s.maxRedirects, 0);
  EXPECT_EQ(p.notes, std::vector<std::string>{"Corvane 本机连接|已存到资料库：收件箱/Report (2).PDF"});
}

// The want "fallback" marks rows where a second request must store the record as a plain file; the
// others give the exact answer. An empty file reply belongs to rows where that request is not
// expected.
TEST(InboxActions, SavingAChatRecordFallsBackToAPlainFileWhenThePlatformCannotOpenIt) {
  struct Row {
    const char* what;
    Platform::Reply import, file;
    std::string want;
  } rows[] = {
      {"unpacked", {200, R"({"ok":true,"label":"与张三的聊天"})"}, {}, R"({"ok":true,"label":"与张三的聊天"})"},
      {"nothing inside", {200, R"({"ok":false,"error":"nothing_inside"})"}, {200, R"({"ok":true,"folder":"f"})"}, "fallback"},
      {"bad zip at another status", {422, R"({"error":"bad_zip","detail":"not a zip"})"}, {200, R"({"ok":true,"name":"n","folder":"f"})"}, "fallback"},
      {"fallback fails too", {200, R"({"ok":false,"error":"bad_zip","detail":"坏包"})"}, {500, "boom"}, R"({"ok":false,"error":"坏包"})"},
      {"another code", {500, R"({"error":"disk_full"})"}, {}, R"({"ok":false,"error":"HTTP 500 disk_full"})"},
      {"no reply body", {502, ""}, {}, R"({"ok":false,"error":"HTTP 502 "})"},
      {"ok false with a detail", {200, R"({"ok":false,"detail":"太大"})"}, {}, R"({"ok":false,"error":"太大"})"},
      {"a reply that is no JSON", {200, "ok"}, {}, R"({"ok":false,"error":"ok"})"},
  };
  for (const auto& r : rows) {
    // A fresh fixture for each row keeps the recorded requests and log lines apart.
    Platform p;
    // Without the "share-" prefix of the other items, this zip is handled as a chat record, as the
    // import address below shows.
    p.Pending("chat.zip");
    p.replies["/api/local/wechat-import"] = r.import;
    p.replies["/api/local/share-file"] = r.file;
    Page got = p.Call("WechatSaveToLibrary", {"chat.zip"});
    EXPECT_EQ(p.seen[0].url, "https://h.example/api/local/wechat-import?name=chat.zip&platform=windows") << r.what;
    // Here only the answer is compared. When the second upload fails as well, it must hold the
    // first reply's detail and not "boom".
    if (r.want != "fallback") {
      EXPECT_EQ(got.dump(), r.want) << r.what;
      continue;
    }
    ASSERT_EQ(p.seen.size(), 2u) << r.what;
    // The file is written during the test, so the expected name is worked out from its real
    // modification time.
    const std::string stored = desktop::ChatRecordName(sys::Stat(Join({p.root, "Pending", "chat.zip"}))->mtime_ns);
    EXPECT_EQ(p.seen[1].url, "https://h.example/api/local/share-file?name=" + desktop::QueryEscape(stored) +
                                 "&mime=application%2Fzip&platform=windows");
    // Both requests must carry the whole file, so the first must not leave the second with an
    // empty or partial body.
    EXPECT_EQ(p.seen[1].body, p.seen[0].body);
    EXPECT_EQ(got["fellBack"], true) << r.what;
    EXPECT_EQ(got["folder"], "f") << r.what;
    // One scripted reply names the stored file "n", which must become the label. The other gives
    // no name, so the label is the time-based name that was sent.
    EXPECT_TRUE(got["label"].get<std::string>().starts_with(r.file.body.find("\"n\"") != std::string::npos ? "n" : "微信聊天记录-"))
        << got.dump();
    // The first log line must tell of the switch to a plain file, as it is written before the
    // second upload starts.
    ASSERT_FALSE(p.log.empty());
    EXPECT_TRUE(p.log[0].starts_with("微信包解不开（")) << p.log[0];
  }
}

// The id is trimmed and then escaped as a single path segment, so its slash must not split the
// path. The blank note must turn into the default text.
TEST(InboxActions, SendingReachesTheConversationWithTheEscapedIdAndTheNote) {
  Platform p;
  p.Pending("share-报告.pdf");
  p.replies["/api/local/sessions/a%2Fb+c%20d/attachments"] = {200, R"({"receiptId":"r-1"})"};
  // A body that is no JSON shows that only the status of the message request matters.
  p.replies["/api/local/sessions/a%2Fb+c%20d/messages"] = {200, "whatever"};
  EXPECT_EQ(p.Call("WechatSendToSession", {"share-报告.pdf", " a/b+c d ", "   "}).dump(), R"({"ok":true})");
  // The order matters: the upload has to come first, since the message carries its receipt "r-1"
  // as the ref.
  ASSERT_EQ(p.Paths(), (std::vector<std::string>{
                           "/api/local/sessions/a%2Fb+c%20d/attachments?name=%E6%8A%A5%E5%91%8A.pdf&mime=application%2Fpdf",
                           "/api/local/sessions/a%2Fb+c%20d/messages"}));
  EXPECT_EQ(p.seen[1].headers.at("Content-Type"), "application/json");
  // The sent body is parsed and written out again before the comparison, so its spacing plays no
  // part.
  EXPECT_EQ(Json::parse(p.seen[1].body).dump(),
            Json({{"text", kDefaultNote}, {"attachments", Json::array({Json({{"name", "报告.pdf"}, {"ref", "r-1"}})})}}).dump());
}

TEST(InboxActions, ANewConversationIsCreatedInTheZoneThenSentTo) {
  Platform p;
  // With this variable set the address starts with http, as the first recorded request below
  // shows.
  p.env["ZUM_DEV_PLAIN"] = "1";
  p.Pending("share-a.txt");
  // The id contains a space, so it must appear as "s%209" in the next two paths but unchanged in
  // the answer.
  p.replies["/api/local/sessions"] = {200, R"({"id":"s 9"})"};
  p.replies["/api/local/sessions/s%209/attachments"] = {200, R"({"receiptId":"r"})"};
  p.replies["/api/local/sessions/s%209/messages"] = {200, ""};
  EXPECT_EQ(p.Call("WechatSendNewSession", {"share-a.txt", " personal ", " 看看 "}).dump(), R"({"ok":true,"id":"s 9","isNew":true})");
  // Three requests in this order: create the conversation, upload the file, send the message.
  ASSERT_EQ(p.seen.size(), 3u);
  EXPECT_EQ(p.seen[0].url, "http://h.example/api/local/sessions");
  EXPECT_EQ(p.seen[0].body, R"({"zone":"personal"})");
  // The note arrives trimmed, without the spaces typed around it.
  EXPECT_EQ(Json::parse(p.seen[2].body)["text"], "看看");
}

TEST(InboxActions, TheOutboxTakesTheFileAndAnswersTheDraftId) {
  Platform p;
  // An empty file is a valid item: it must be posted with length 0 and not refused.
  p.Pending("share-m.mp3", "");
  p.replies["/api/local/outbox"] = {200, R"({"id":"d-7"})"};
  EXPECT_EQ(p.Call("WechatSendToOutbox", {"share-m.mp3"}).dump(), R"({"ok":true,"id":"d-7"})");
  EXPECT_EQ(p.Paths(), std::vector<std::string>{"/api/local/outbox?name=m.mp3&mime=audio%2Fmpeg"});
  EXPECT_EQ(p.seen[0].length, 0u);
}

// The request count of a row shows how far the action got: 0 means refused before any request, 2
// means that the second one failed. Calls without a note also show that it may be left out.
TEST(InboxActions, EveryFailureReachesThePageAsItsText) {
  struct Row {
    const char* what;
    const char* method;
    Json args;
    std::map<std::string, Platform::Reply> replies;
    std::string error;
    size_t requests;
  } rows[] = {
      {"attachment without receipt", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {200, "{}"}}}, "响应读不懂：<nil>", 1},
      {"attachment reply no JSON", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {200, "<html>"}}}, "响应读不懂：", 1},
      {"attachment too big", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {413, ""}}}, "附件上传失败（HTTP 413）（这包太大，平台拒收）", 1},
      {"attachment redirected", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {302, ""}}}, "附件上传失败（HTTP 302）", 1},
      {"message 418", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {200, R"({"receiptId":"r"})"}}, {"/api/local/sessions/s/messages", {418, "teapot"}}},
       "发送失败（HTTP 418）", 2},
      {"message transport", "WechatSendToSession", {"share-a.txt", "s"},
       {{"/api/local/sessions/s/attachments", {200, R"({"receiptId":"r"})"}}, {"/api/local/sessions/s/messages", {0, "", true}}},
       "dial tcp 127.0.0.1:1: connection refused", 2},
      {"new without id", "WechatSendNewSession", {"share-a.txt", "daily"}, {{"/api/local/sessions", {200, R"({"id":""})"}}},
       "新建对话响应读不懂：<nil>", 1},
      {"new 500", "WechatSendNewSession", {"share-a.txt", "daily"}, {{"/api/local/sessions", {500, ""}}},
       "新建对话失败（HTTP 500）（平台内部错误，稍后再试）", 1},
      {"new, then the upload fails", "WechatSendNewSession", {"share-a.txt", "daily"},
       {{"/api/local/sessions", {200, R"({"id":"n"})"}}, {"/api/local/sessions/n/attachments", {401, ""}}},
       "附件上传失败（HTTP 401）（本机登录已失效，重新连接后再试）", 2},
      {"outbox no JSON", "WechatSendToOutbox", {"share-a.txt"}, {{"/api/local/outbox", {200, "nope"}}},
       "平台回执读不懂（网络/代理插了一层？），稍后再试", 1},
      {"outbox without id", "WechatSendToOutbox", {"share-a.txt"}, {{"/api/local/outbox", {200, "{}"}}},
       "平台回执缺 id（版本不匹配？），稍后再试", 1},
      {"outbox 404", "WechatSendToOutbox", {"share-a.txt"}, {{"/api/local/outbox", {404, ""}}},
       "挂待发失败（HTTP 404）（平台版本可能较旧、缺这个接口；升级平台后再试）", 1},
      {"library ok false", "WechatSaveToLibrary", {"share-a.txt"}, {{"/api/local/share-file", {200, R"({"ok":false})"}}},
       R"({"ok":false})", 1},
      {"library transport", "WechatSaveToLibrary", {"share-a.txt"}, {{"/api/local/share-file", {0, "", true}}},
       "dial tcp 127.0.0.1:1: connection refused", 1},
      {"no conversation", "WechatSendToSession", {"share-a.txt", "  "}, {}, "先选一条会话。", 0},
      {"a dot segment", "WechatSendToSession", {"share-a.txt", " .. "}, {}, "先选一条会话。", 0},
      {"no zone", "WechatSendNewSession", {"share-a.txt", "work"}, {}, "先选新对话的去处（日常对话 / 个人工作）。", 0},
      {"not pending", "WechatSendToOutbox", {"share-b.txt"}, {}, kNotPending, 0},
      {"not an entry", "WechatSaveToLibrary", {"notes.txt"}, {}, kNotPending, 0},
      {"a folder part", "WechatSendToOutbox", {"../Pending/share-b.txt"}, {}, kNotPending, 0},
  };
  for (const auto& r : rows) {
    Platform p;
    p.Pending("share-a.txt");
    // Lies in the same folder but is not a valid entry, so asking for it must give the same answer
    // as for a missing item.
    p.Pending("notes.txt");
    p.replies = r.replies;
    Page got = p.Call(r.method, r.args);
    EXPECT_EQ(got["ok"], false) << r.what;
    // An error ending in the full-width colon is only the start, because the decoder's message
    // follows; the other rows must match exactly.
    EXPECT_TRUE(got["error"].get<std::string>().starts_with(r.error)) << r.what << ": " << got.dump();
    if (!r.error.ends_with("：")) {
      EXPECT_EQ(got["error"], r.error) << r.what;
    }
    EXPECT_EQ(p.seen.size(), r.requests) << r.what;
    // Refusals before an action starts are not logged, so the log is checked only for rows with a
    // request.
    if (r.requests > 0) {
      ASSERT_FALSE(p.log.empty()) << r.what;
      EXPECT_TRUE(p.log.back().starts_with("包裹动作失败 share-a.txt：")) << p.log.back();
    }
    // A failed action must leave the file in place, so the user can try again.
    EXPECT_TRUE(sys::Stat(Join({p.root, "Pending", "share-a.txt"}))) << r.what << ": the item stays pending";
  }
}

// The link has a valid entry name but points to a file outside the inbox. It must be answered like
// a missing item, and no request may carry the target's content.
TEST(InboxActions, ALinkInPendingSendsNothing) {
  Platform p;
  const std::string outside = Join(p.scratch.dir, "secret.txt");
  ASSERT_TRUE(sys::WriteFileAtomic(outside, "secret"));
  ASSERT_TRUE(sys::testing::MakeLink(outside, Join({p.root, "Pending", "share-l.txt"})));
  EXPECT_EQ(p.Call("WechatSendToOutbox", {"share-l.txt"}).dump(), R"({"ok":false,"error":")" + kNotPending + R"("})");
  EXPECT_TRUE(p.seen.empty());
}

TEST(InboxActions, WithoutCredentialsNothingIsSent) {
  Platform p;
  p.creds.reset();
  // The item must really be pending, because it is opened before the credentials are checked;
  // otherwise another error would come first.
  p.Pending("x.zip");
  for (const auto& [method, args] : std::vector<std::pair<std::string, Json>>{
           {"WechatSaveToLibrary", {"x.zip"}},
           {"WechatSendToSession", {"x.zip", "s"}},
           {"WechatSendNewSession", {"x.zip", "daily"}},
           {"WechatSendToOutbox", {"x.zip"}}})
    EXPECT_EQ(p.Call(method, args).dump(), R"({"ok":false,"error":"还没连接平台，连接后再试"})") << method;
  // The list has its own text, which ends in a full stop, and its answer has no "ok" key.
  EXPECT_EQ(p.Call("WechatSessions", Json::array()).dump(), R"({"error":"还没连接平台，连接后再试。"})");
  EXPECT_TRUE(p.seen.empty());
}

// The first row holds an integer above 2^53, which a double can't hold exactly, as well as a null
// and a fraction; all must come through unchanged. The extra key "more" must be gone.
TEST(InboxSessions, TheListPassesThroughOrSaysWhyNot) {
  struct Row {
    const char* what;
    Platform::Reply reply;
    std::string want;
  } rows[] = {
      {"items", {200, R"({"items":[{"id":"a","title":"T","project":null,"n":12345678901234567,"x":1.5}],"more":1})"},
       R"({"items":[{"id":"a","title":"T","project":null,"n":12345678901234567,"x":1.5}]})"},
      {"null items", {200, R"({"items":null})"}, R"({"items":[]})"},
      {"no items", {200, "{}"}, R"({"items":[]})"},
      {"401", {401, ""}, R"({"error":"拉会话失败（HTTP 401）（本机登录已失效，重新连接后再试）"})"},
      {"418", {418, ""}, R"({"error":"拉会话失败（HTTP 418）"})"},
      {"transport", {0, "", true}, R"({"error":"网络不通（dial tcp 127.0.0.1:1: connection refused）"})"},
      {"no JSON", {200, "<html>"}, "响应读不懂："},
      {"items no array", {200, R"({"items":{}})"}, "响应读不懂："},
      {"an item no object", {200, R"({"items":[1]})"}, "响应读不懂："},
  };
  for (const auto& r : rows) {
    Platform p;
    p.replies["/api/local/sessions"] = r.reply;
    Page got = p.Call("WechatSessions", Json::array());
    // Rows ending in the colon check only the start, since the rest is the cause given by the
    // decoder or the list check.
    if (r.want.ends_with("：")) {
      EXPECT_TRUE(got["error"].get<std::string>().starts_with(r.want)) << r.what << ": " << got.dump();
    } else {
      EXPECT_EQ(got.dump(), r.want) << r.what;
    }
    // Exactly one request in each row, so a failed one is not tried again.
    ASSERT_EQ(p.seen.size(), 1u);
    EXPECT_EQ(p.seen[0].method, "GET");
    EXPECT_EQ(p.seen[0].url, "https://h.example/api/local/sessions");
    EXPECT_EQ(p.seen[0].headers.at("Authorization"), "Bearer tok");
  }
}

// These calls must fail as calls and not answer with an error text, so Invoke is used directly;
// the fixture's helper would report each as a test failure.
TEST(InboxMethods, ArgumentsAreChecked) {
  Platform p;
  auto methods = desktop::InboxMethods(p.inbox, p.actions);
  // The rows cover a missing argument, a wrong type, a null where a text is required and an
  // optional note that is there but no text.
  std::pair<const char*, Json> bad[] = {
      {"WechatDismiss", {"x.zip"}},
      {"WechatDismiss", {"x.zip", "yes"}},
      {"WechatDismiss", {1, true}},
      {"WechatSaveToLibrary", Json::array()},
      {"WechatSendToSession", {"x.zip", 12}},
      {"WechatSendToSession", {"x.zip", "s", 5}},
      {"WechatSendNewSession", {"x.zip"}},
      {"WechatSendToOutbox", {nullptr}},
  };
  for (const auto& [method, args] : bad) EXPECT_FALSE(webwin::Invoke(methods, method, args)) << method << args.dump();
  // Nothing was put into the inbox, so dismissing an unknown name still succeeds with 0 remaining.
  EXPECT_EQ(p.Call("WechatDismiss", {"x.zip", false}).dump(), R"({"ok":true,"remaining":0})");
  // An empty inbox gives null and not an empty array, unlike the conversation list.
  EXPECT_EQ(p.Call("WechatPending", Json::array()).dump(), R"({"items":null})");
}

}  // namespace
