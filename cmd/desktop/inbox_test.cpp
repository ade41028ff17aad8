/*
 * Exercises the desktop inbox against real files in a scratch folder and a fake window. Entries
 * dropped into Ready are claimed into Pending by Poll and announced as wechat-share events, and
 * Dismiss then discards them or archives them in Done, which a sweep keeps short. InboxWorld
 * supplies the folder tree and the hooks, whose behaviour a test changes through plain fields
 * between calls. File times are set explicitly because the order of entries depends on them, and
 * event counts are running totals, so the order of calls within a test matters.
 */
#include "cmd/desktop/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "pkg/sys/dir.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/testing.h"
#include "pkg/webwin/fake.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using desktop::Inbox;
using desktop::InboxKind;
using sys::path::Flavor;
using sys::path::Join;

constexpr int64_t kSec = 1000000000;
// A whole second in nanoseconds, so adding less than kSec stays within the same second. The value,
// about 1.8e18, still fits int64_t, whose limit is about 9.2e18.
constexpr int64_t kT0 = 1765000000 * kSec;  // 2025-12-06T05:46:40Z

// The share- prefix is decided before the .zip ending, so share-y.zip is a File. The display name
// is what follows the first ~, which turns share-a~b~c.pdf into b~c.pdf, or what follows the
// prefix when there is no ~. An empty or dots-only result falls back to the fixed name, and a
// backslash becomes an underscore. The .zip ending matches in either case and needs its dot.
TEST(InboxEntries, NamesAreClassifiedByTheirForm) {
  struct Row {
    const char* name;
    InboxKind kind;
    const char* display;
  } rows[] = {
      {"share-", InboxKind::File, "未命名文件"},
      {"share-a~", InboxKind::File, "未命名文件"},
      {"share-x~..", InboxKind::File, "未命名文件"},
      {"share-.", InboxKind::File, "未命名文件"},
      {"share-a~b~c.pdf", InboxKind::File, "b~c.pdf"},
      {"share-report.docx", InboxKind::File, "report.docx"},
      {"share-y.zip", InboxKind::File, "y.zip"},
      {"share-a\\b", InboxKind::File, "a_b"},
      {"x.ZIP", InboxKind::Wechat, ""},
      {"chat.zip", InboxKind::Wechat, ""},
      {".zip", InboxKind::Wechat, ""},
      {"a.zip.txt", InboxKind::None, ""},
      {"zip", InboxKind::None, ""},
      {"\\", InboxKind::None, ""},
      {"", InboxKind::None, ""},
      {".", InboxKind::None, ""},
      {"..", InboxKind::None, ""},
  };
  for (const auto& r : rows) {
    auto e = desktop::ClassifyInboxEntry(r.name);
    EXPECT_EQ(e.kind, r.kind) << r.name;
    EXPECT_EQ(e.display, r.display) << r.name;
  }
}

// Blanks around the name are dropped first. A backslash or a drive prefix separates only under the
// Windows flavor, so the same ..\..\x.zip is one odd file name on POSIX and x.zip on Windows. A
// trailing slash or a base of .. gives an empty name, which can match no entry.
TEST(InboxEntries, OnlyTheBaseNameOfAGivenNameCounts) {
  struct Row {
    const char* given;
    Flavor flavor;
    const char* base;
  } rows[] = {
      {"  x.zip ", Flavor::Posix, "x.zip"},
      {"/a/b/x.zip", Flavor::Posix, "x.zip"},
      {"..\\..\\x.zip", Flavor::Posix, "..\\..\\x.zip"},
      {"..\\..\\x.zip", Flavor::Windows, "x.zip"},
      {"C:x.zip", Flavor::Windows, "x.zip"},
      {"C:\\Users\\u\\x.zip", Flavor::Windows, "x.zip"},
      {"a/b\\share-c", Flavor::Windows, "share-c"},
      {"a/..", Flavor::Posix, ""},
      {"C:..", Flavor::Windows, ""},
      {"x/", Flavor::Posix, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(desktop::InboxBaseName(r.given, r.flavor), r.base) << r.given;
}

// A scratch inbox, its hooks recording onto a fake window.
struct InboxWorld {
  // Declared before root, whose initializer reads scratch.dir; members are initialized in
  // declaration order.
  sys::testing::ScratchDir scratch{"zuminbox"};
  std::string root = Join(scratch.dir, "Inbox");
  bool noHome = false;
  bool window = true;
  std::map<std::string, std::string> env;
  std::vector<std::string> log;
  webwin::FakeWindow w;
  // A fixed clock, so a test can tell exactly which time an archived file receives.
  int64_t now = kT0 + 1000 * kSec;
  // Declared last and therefore destroyed first, while the fields its hooks use still exist.
  std::unique_ptr<Inbox> inbox;

  // The hooks capture this and read the fields when called, so a test may flip noHome, window or
  // env after construction, and the world must stay at the address where it was built.
  InboxWorld() {
    desktop::InboxHooks h;
    h.root = [this]() -> zum::Result<std::string> {
      if (noHome) return zum::Fail("no home folder");
      return root;
    };
    // Unset and set-to-empty look the same to the inbox.
    h.env = [this](const char* k) { return env.count(k) ? env[k] : std::string(); };
    h.debugLog = [this](const std::string& line) { log.push_back(line); };
    h.hasWindow = [this] { return window; };
    // Showing the window emits an event of its own, which is why a newly announced item adds two
    // to Shares() and a repeated one adds one.
    h.showWindow = [this] {
      w.Show();
      w.Emit("wechat-share", nullptr);
    };
    h.emitShare = [this] { w.Emit("wechat-share", nullptr); };
    h.nowNs = [this] { return now; };
    inbox = std::make_unique<Inbox>(std::move(h));
    // Uploading and Failed are left out on purpose of the setup: the claiming test expects Poll to
    // create them. EXPECT is used because gtest does not allow ASSERT in a constructor.
    for (const char* sub : {"Ready", "Pending", "Done"}) EXPECT_TRUE(sys::MakeDirs(Join(root, sub)));
  }

  std::string Path(const std::string& sub, const std::string& name) { return Join({root, sub, name}); }
  // The time is set after the write, since writing would replace it. A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void Put(const std::string& sub, const std::string& name, int64_t mtime, const std::string& data = "data") {
    ASSERT_TRUE(sys::WriteFileAtomic(Path(sub, name), data));
    ASSERT_TRUE(sys::SetModTime(Path(sub, name), mtime));
  }
  // A folder that cannot be read gives an empty list, just like an empty one. Nothing is sorted
  // here, so expectations with several names rest on the order ReadDir returns.
  std::vector<std::string> Names(const std::string& sub) {
    std::vector<std::string> out;
    if (auto es = sys::ReadDir(Join(root, sub)))
      for (const auto& e : *es) out.push_back(e.name);
    return out;
  }
  // Counts from the creation of the world, not since the last call.
  size_t Shares() { return w.Events("wechat-share").size(); }
};

using Names = std::vector<std::string>;

// Times are compared by the whole second: b.zip at +5 s and share-c~z.txt at +5.9 s tie, and the
// name decides. The folder is skipped although its name ends in .zip, and so is the link although
// its name begins with share-.
TEST(InboxListing, SortsByTheSecondThenByNameAndSkipsWhatIsNoEntry) {
  InboxWorld x;
  x.Put("Pending", "b.zip", kT0 + 5 * kSec);
  x.Put("Pending", "share-c~z.txt", kT0 + 5 * kSec + 900000000);  // same second as b.zip
  x.Put("Pending", "a.zip", kT0 + 9 * kSec);
  x.Put("Pending", "d.zip", kT0 + 1 * kSec);
  x.Put("Pending", "notes.txt", kT0);
  ASSERT_TRUE(sys::MakeDirs(x.Path("Pending", "dir.zip")));
#ifndef _WIN32
  // Under Wine a link to a file made on the Linux side looks like the file itself.
  ASSERT_TRUE(sys::testing::MakeLink(x.Path("Pending", "a.zip"), x.Path("Pending", "share-link")));
#endif
  auto items = desktop::ListPendingItems(Join(x.root, "Pending"));
  Names names;
  for (const auto& i : items) names.push_back(i.name);
  EXPECT_EQ(names, (Names{"d.zip", "b.zip", "share-c~z.txt", "a.zip"}));
  // The fraction is dropped from the timestamp: 05:46:40 plus 5.9 s prints as 05:46:45. Only the
  // file kind carries a display field.
  EXPECT_EQ(desktop::PendingItemJSON(items[2]).dump(),
            R"({"name":"share-c~z.txt","kind":"file","display":"z.txt","size":4,"ts":"2025-12-06T05:46:45Z"})");
  EXPECT_EQ(desktop::PendingItemJSON(items[0]).dump(), R"({"name":"d.zip","kind":"wechat","size":4,"ts":"2025-12-06T05:46:41Z"})");
  EXPECT_TRUE(desktop::ListPendingItems(Join(x.root, "Missing")).empty());
}

#ifndef _WIN32
// The byte ff never occurs in UTF-8, and ed a0 80 encodes a lone surrogate, which UTF-8 forbids.
// Such names cannot go into a JSON string, so Poll must leave them in Ready.
TEST(InboxListing, FifosAndNamesThatJSONCannotCarryStayPut) {
  InboxWorld x;
  // Opening a FIFO for reading normally blocks until a writer appears, so a Poll that treated it
  // as a file could hang.
  ASSERT_EQ(::mkfifo(x.Path("Ready", "share-fifo").c_str(), 0600), 0);
  x.Put("Ready", "bad\xff.zip", kT0);
  x.Put("Ready", "lone\xed\xa0\x80.zip", kT0);
  x.inbox->Poll();
  EXPECT_EQ(x.Names("Pending"), Names{});
  EXPECT_EQ(x.Names("Ready").size(), 3u);
}
#endif

// Time and name rank only the arrivals of one Poll against each other. Any arrival displaces what
// was pending, even when it is older: late.zip at -99999 s replaces old.zip at +500 s. Without an
// arrival nothing is trimmed, so two pending entries both stay.
TEST(InboxPoll, ClaimsEntriesAndKeepsTheLatestArrival) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> pending, ready;
    Names keep;
  } rows[] = {
      {"two together: the later time stays", {}, {{"share-a.pdf", kT0 + 3 * kSec}, {"x.zip", kT0 + 7 * kSec}}, {"x.zip"}},
      {"two together in one second: the later name stays", {}, {{"b.zip", kT0}, {"a.zip", kT0}}, {"b.zip"}},
      {"a late arrival with an old time replaces the pending one", {{"old.zip", kT0 + 500 * kSec}}, {{"late.zip", kT0 - 99999 * kSec}}, {"late.zip"}},
      {"an arrival of the pending name replaces it", {{"x.zip", kT0}}, {{"x.zip", kT0 - kSec}}, {"x.zip"}},
      {"nothing claimed: what is pending stays", {{"a.zip", kT0}, {"b.zip", kT0 + kSec}}, {}, {"a.zip", "b.zip"}},
  };
  for (const auto& r : rows) {
    InboxWorld x;
    // The contents differ so that a replacement can be told from a leftover when both have the
    // same name, as in the x.zip row.
    for (const auto& [n, t] : r.pending) x.Put("Pending", n, t, "old");
    for (const auto& [n, t] : r.ready) x.Put("Ready", n, t, "new");
    x.Put("Ready", "notes.txt", kT0);
    ASSERT_TRUE(sys::MakeDirs(x.Path("Ready", "folder.zip")));
    x.inbox->Poll();
    EXPECT_EQ(x.Names("Pending"), r.keep) << r.what;
    EXPECT_EQ(x.Names("Ready"), (Names{"folder.zip", "notes.txt"})) << r.what;
    for (const char* sub : {"Uploading", "Failed"}) EXPECT_TRUE(sys::Stat(Join(x.root, sub))) << sub;
    if (!r.ready.empty()) {
      // Whenever something was claimed, exactly one entry is kept, so the first name is the
      // survivor.
      EXPECT_EQ(*sys::ReadFile(x.Path("Pending", r.keep[0])), "new") << r.what;
    }
  }
}

// The running total goes 0, then 2 for a.zip, 3 for its repeat, 5 for the new b.zip and 6 when
// Pending is found empty. The last poll adds nothing, because emptiness is reported only on the
// change.
TEST(InboxPoll, AnnouncesANewItemRepeatsWhileItWaitsAndSaysOnceWhenItIsGone) {
  InboxWorld x;
  x.inbox->Poll();
  EXPECT_EQ(x.Shares(), 0u) << "nothing pending, nothing announced";
  x.Put("Ready", "a.zip", kT0);
  x.inbox->Poll();
  EXPECT_TRUE(x.w.Shown());
  EXPECT_EQ(x.Shares(), 2u) << "the window's own event, then one more";
  x.inbox->Poll();
  EXPECT_EQ(x.Shares(), 3u);
  EXPECT_EQ(x.w.Ops().size(), 1u) << "the window is brought forward only for a new item";
  x.Put("Ready", "b.zip", kT0);
  x.inbox->Poll();
  EXPECT_EQ(x.w.Ops().size(), 2u);
  EXPECT_EQ(x.Shares(), 5u);
  // Removed behind the inbox's back, so Poll has to notice the change from the folder itself.
  ASSERT_TRUE(sys::Remove(x.Path("Pending", "b.zip")));
  x.inbox->Poll();
  x.inbox->Poll();
  EXPECT_EQ(x.Shares(), 6u) << "one event as Pending empties, then none";
}

// The first Poll marks a.zip as announced although no event can be sent. Once a window exists the
// item gets only the repeat event, one rather than two, and the window is not brought forward.
TEST(InboxPoll, WithoutAWindowNothingIsEmittedAndTheItemCountsAsAnnounced) {
  InboxWorld x;
  x.window = false;
  x.Put("Ready", "a.zip", kT0);
  x.inbox->Poll();
  x.window = true;
  x.inbox->Poll();
  EXPECT_EQ(x.Shares(), 1u);
  EXPECT_FALSE(x.w.Shown());
}

// Only the root hook fails; the folders still exist on disk, so an untouched Ready shows that Poll
// gave up before working on any path.
TEST(InboxPoll, WithoutAHomeFolderNothingIsTouched) {
  InboxWorld x;
  x.noHome = true;
  x.Put("Ready", "a.zip", kT0);
  x.inbox->Poll();
  EXPECT_EQ(x.Names("Ready"), Names{"a.zip"});
  EXPECT_EQ(x.inbox->PendingJSON(), R"({"items":null})");
  EXPECT_EQ(x.inbox->Dismiss("a.zip", true), R"({"ok":false,"error":"no home folder"})");
}

TEST(InboxPoll, ThePollerPollsUntilStopped) {
  InboxWorld x;
  x.Put("Ready", "a.zip", kT0);
  x.inbox->StartPoller(std::chrono::milliseconds(10));
  // Up to 3000 waits of 10 ms. The first poll emits two events and the next a third, so reaching
  // three shows that the poller ran repeatedly.
  for (int i = 0; i < 3000 && x.Shares() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  x.inbox->Stop();
  ASSERT_GE(x.Shares(), 3u) << "waited 30 s for three polls";
  size_t after = x.Shares();
  // Five polling intervals, enough for a poller that was still running to add events.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(x.Shares(), after);
}

// An empty inbox is written as null, not as an empty array. The size is in bytes, and non-ASCII
// names appear unescaped.
TEST(InboxPending, ListsThePendingItemsOrNull) {
  InboxWorld x;
  EXPECT_EQ(x.inbox->PendingJSON(), R"({"items":null})");
  x.Put("Pending", "share-n~报告.pdf", kT0, "12345");
  EXPECT_EQ(x.inbox->PendingJSON(),
            R"({"items":[{"name":"share-n~报告.pdf","kind":"file","display":"报告.pdf","size":5,"ts":"2025-12-06T05:46:40Z"}]})");
}

// The twelve files run from f10.zip at +0 s to f21.zip at +11 s, and the folder at -5 s is older
// than all of them. Folders and links count as entries too, so the folder must go although it is
// no file.
TEST(InboxSweep, LeavesTheTenNewestEntriesAndNeverWhatALinkPointsAt) {
  InboxWorld x;
  for (int i = 0; i < 12; ++i) x.Put("Done", "f" + std::to_string(10 + i) + ".zip", kT0 + i * kSec);
  ASSERT_TRUE(sys::MakeDirs(x.Path("Done", "folder")));
  ASSERT_TRUE(sys::SetModTime(x.Path("Done", "folder"), kT0 - 5 * kSec));
  const std::string outside = Join(x.scratch.dir, "outside.txt");
  ASSERT_TRUE(sys::WriteFileAtomic(outside, "keep"));
  ASSERT_TRUE(sys::SetModTime(outside, kT0 - 9 * kSec));
  ASSERT_TRUE(sys::testing::MakeLink(outside, x.Path("Done", "link")));
  desktop::SweepWechatDone(Join(x.root, "Done"));
  // Holds f14.zip to f21.zip. On POSIX the link is the newest entry and f13.zip the tenth, so that
  // one is covered by the count alone.
  Names want;
  for (int i = 4; i < 12; ++i) want.push_back("f" + std::to_string(10 + i) + ".zip");
  // The link has its own time (now) on POSIX; under Wine it shows as the file (the oldest) and
  // stays, since removing it there would remove the file.
  auto names = x.Names("Done");
  EXPECT_EQ(names.size(), sys::testing::UnderWine() ? 11u : 10u);
  for (const auto& n : want) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(std::find(names.begin(), names.end(), "folder"), names.end());
  EXPECT_EQ(*sys::ReadFile(outside), "keep");
}

// The boundary case: with exactly ten entries none may go.
TEST(InboxSweep, TenOrFewerEntriesAreLeftAlone) {
  InboxWorld x;
  for (int i = 0; i < 10; ++i) x.Put("Done", "f" + std::to_string(i) + ".zip", kT0 + i * kSec);
  desktop::SweepWechatDone(Join(x.root, "Done"));
  EXPECT_EQ(x.Names("Done").size(), 10u);
}

// With actedOn the item moves to Done, otherwise it is deleted. A name that matches no listed
// entry still gets an ok reply and changes nothing. notes.txt lies in Pending but is no inbox
// entry, so it can be neither dismissed nor counted in remaining.
TEST(InboxDismiss, FinishesOnlyAListedItemByItsBaseName) {
  const bool windows = sys::path::kNative == Flavor::Windows;
  struct Row {
    const char* given;
    bool actedOn;
    bool gone;       // x.zip left Pending
    bool archived;   // and is in Done
    size_t remaining;
  } rows[] = {
      {"x.zip", true, true, true, 0},
      {" x.zip ", false, true, false, 0},
      {"C:/Users/u/Pending/x.zip", true, true, true, 0},
      {"..\\..\\x.zip", false, windows, false, windows ? 0u : 1u},
      {"other.zip", true, false, false, 1},
      {"notes.txt", false, false, false, 1},
      {"..", true, false, false, 1},
  };
  for (const auto& r : rows) {
    InboxWorld x;
    x.Put("Pending", "x.zip", kT0);
    x.Put("Pending", "notes.txt", kT0);
    const std::string above = Join(x.scratch.dir, "x.zip");  // what "..\..\x.zip" reaches from Pending
    ASSERT_TRUE(sys::WriteFileAtomic(above, "above"));
    auto reply = x.inbox->Dismiss(r.given, r.actedOn);
    EXPECT_EQ(reply, R"({"ok":true,"remaining":)" + std::to_string(r.remaining) + "}") << r.given;
    EXPECT_EQ(!sys::Stat(x.Path("Pending", "x.zip")).has_value(), r.gone) << r.given;
    EXPECT_EQ(sys::Stat(x.Path("Done", "x.zip")).has_value(), r.archived) << r.given;
    EXPECT_TRUE(sys::Stat(above)) << r.given;
    // One event per call, even when no item matched, and the log wording below likewise follows
    // actedOn alone.
    EXPECT_EQ(x.Shares(), 1u) << r.given;
    ASSERT_FALSE(x.log.empty());
    EXPECT_TRUE(x.log.back().starts_with(r.actedOn ? "微信包完成归档 " : "微信包丢弃 ")) << x.log.back();
  }
}

// Done already holds ten entries, so archiving makes eleven and the sweep removes one. With its
// own time the new item would be the oldest and vanish at once; stamped with now, +60 s, it is the
// newest and f0.zip goes instead.
TEST(InboxDismiss, AnArchivedItemTakesTheFinishingTimeAndSurvivesTheSweep) {
  InboxWorld x;
  for (int i = 0; i < 10; ++i) x.Put("Done", "f" + std::to_string(i) + ".zip", kT0 + i * kSec);
  x.Put("Pending", "share-old.pdf", kT0 - 99999 * kSec);
  x.now = kT0 + 60 * kSec;
  EXPECT_EQ(x.inbox->Dismiss("share-old.pdf", true), R"({"ok":true,"remaining":0})");
  auto names = x.Names("Done");
  EXPECT_EQ(names.size(), 10u);
  EXPECT_NE(std::find(names.begin(), names.end(), "share-old.pdf"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "f0.zip"), names.end());
  // Compared by the second, so a file system that stores coarser times still passes.
  EXPECT_EQ(sys::Stat(x.Path("Done", "share-old.pdf"))->mtime_ns / kSec, x.now / kSec);
  EXPECT_EQ(x.log.back(), "微信包完成归档 share-old.pdf（剩余 0）");
}

// Only the exact value 1 keeps the slot; 0, an empty value and 1 with a leading blank all let it
// be cleared. Clearing removes inbox entries only, so notes.txt stays either way.
TEST(InboxSlot, ClearingHonoursZumNoShareInbox) {
  struct Row {
    const char* value;
    bool set;
    bool kept;
  } rows[] = {{"1", true, true}, {"0", true, false}, {"", true, false}, {"", false, false}, {" 1", true, false}};
  for (const auto& r : rows) {
    InboxWorld x;
    if (r.set) x.env["ZUM_NO_SHARE_INBOX"] = r.value;
    x.Put("Pending", "a.zip", kT0);
    x.Put("Pending", "notes.txt", kT0);
    x.inbox->Poll();
    x.inbox->ClearSlot();
    EXPECT_EQ(x.Names("Pending"), r.kept ? (Names{"a.zip", "notes.txt"}) : (Names{"notes.txt"})) << r.value;
    // After a clear the same name arriving again is new.
    x.Put("Ready", "a.zip", kT0);
    x.inbox->Poll();
    // The first Poll shows the window once and emits two events. After a clear the second Poll
    // does the same again, giving 2 and 4; if the item was kept, the same name counts as already
    // announced and adds one event, giving 1 and 3. ClearSlot itself emits nothing.
    EXPECT_EQ(x.w.Ops().size(), r.kept ? 1u : 2u) << r.value;
    EXPECT_EQ(x.Shares(), r.kept ? 3u : 4u) << r.value;
  }
}

}  // namespace
