/*
 * Exercises the configuration module on real files in a scratch directory, partly through its
 * public calls and partly through load, mutate, encode, decode and claimLegacy. The fixture points
 * the environment at the scratch paths and resets the module around each test, because its paths
 * and cache belong to the whole process. Many tests compare the exact bytes of the file, so key
 * order and indentation are part of what they hold fixed. Others write the file directly and set
 * its time to show when the cache answers and when the file is read again.
 */
#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/config/file.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

namespace p = sys::path;
using sys::testing::EnvGuard;
using V = std::vector<std::string>;

#ifdef _WIN32
// The tests point this variable at the scratch home, so that "~" and the default paths lead there.
constexpr const char* kHomeVar = "USERPROFILE";
#else
constexpr const char* kHomeVar = "HOME";
#endif

// A JSON string literal of a path (paths in tests hold no quotes or control characters).
std::string js(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the backslashes of Windows paths need escaping: C:\a is written as C:\\a.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Gives each test a scratch home with two existing folders, a and b, and a configuration path that
// has no file yet. The name of b holds a space and non-ASCII letters on purpose, so each test that
// shares it also covers those.
class Config : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"zumcfg"};
  EnvGuard cfgVar{"LOCAL_CONFIG_FILE"}, tokVar{"LOCAL_TOKEN_FILE"}, shareVar{"LOCAL_SHARE_DIR"}, homeVar{kHomeVar};
  std::string file, home, a, b;

  void SetUp() override {
    ASSERT_FALSE(tmp.dir.empty());
    // Neither parent directory is created here, so the first save has to make both.
    file = at("cfg/sub/config.json");
    home = at("home");
    a = at("home/docs");
    b = at("home/共享 b");
    ASSERT_TRUE(sys::MakeDirs(a));
    ASSERT_TRUE(sys::MakeDirs(b));
    ASSERT_TRUE(sys::Setenv("LOCAL_CONFIG_FILE", file));
    ASSERT_TRUE(sys::Setenv(kHomeVar, home));
    // Forgets paths read by an earlier test; the next call reads the variables set above.
    config::ResetForTest();
  }
  // The paths are read again at their next use, not here, so no later test inherits this scratch
  // directory.
  void TearDown() override { config::ResetForTest(); }

  std::string at(std::string_view rel) { return p::Join(tmp.dir, rel); }
  // A failed read comes back as its message in angle brackets, so a comparison fails with the
  // reason in view.
  std::string bytes() {
    auto r = sys::ReadFile(file);
    return r ? *r : "<" + r.error().message + ">";
  }
  // Writes past the module, which can notice the change only by the file's time or size.
  void write(const std::string& text) {
    ASSERT_TRUE(sys::MakeDirs(p::Dir(file)));
    ASSERT_TRUE(sys::WriteFileAtomic(file, text));
  }
};

TEST_F(Config, PathsFromEnvironmentAndDefaults) {
  EXPECT_EQ(config::ConfigFile(), file);
  EXPECT_EQ(config::TokenFile(), p::Join({home, ".local", "token"}));
  EXPECT_EQ(config::ShareDir(), p::Join(home, ".local-share"));
  ASSERT_TRUE(sys::Setenv("LOCAL_CONFIG_FILE", ""));  // empty counts as unset
  ASSERT_TRUE(sys::Setenv("LOCAL_TOKEN_FILE", at("tok")));
  ASSERT_TRUE(sys::Setenv("LOCAL_SHARE_DIR", at("share")));
  // The paths were already read above and would otherwise stay as they were.
  config::ResetForTest();
  EXPECT_EQ(config::ConfigFile(), p::Join({home, ".local", "config.json"}));
  EXPECT_EQ(config::TokenFile(), at("tok"));
  EXPECT_EQ(config::ShareDir(), at("share"));

  EXPECT_EQ(config::BaseURL(), "");
  config::SetBaseURL("https://zum.example");
  EXPECT_EQ(config::BaseURL(), "https://zum.example");
}

TEST_F(Config, NoFileThenFirstBinding) {
  EXPECT_EQ(config::ActiveShares(), V{});
  EXPECT_EQ(config::AccountLabel(), "");
  EXPECT_EQ(config::AllowNetworks(), V{});
  EXPECT_EQ(config::CurrentUser(), "");
  EXPECT_FALSE(config::SharesSuspended());
  config::BindAccount("");
  // An empty user returns before any change is made, so no file appears.
  EXPECT_TRUE(sys::IsNotExist(sys::Stat(file).error()));

  config::BindAccount("zhang");
  // The name is still empty, so its key is left out, while the unset allow list is written as
  // null.
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\"\n}");
#ifndef _WIN32
  EXPECT_EQ(sys::Stat(file)->mode, 0600u);
  EXPECT_EQ(sys::Stat(at("cfg"))->mode & 0777, 0700u);
  EXPECT_EQ(sys::Stat(at("cfg/sub"))->mode & 0777, 0700u);
#endif
  EXPECT_EQ(config::CurrentUser(), "zhang");

  config::BindAccountName("  张三 \t");
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\",\n  \"current_user_name\": \"张三\"\n}");
  EXPECT_EQ(config::CurrentName(), "张三");
  EXPECT_EQ(config::AccountLabel(), "张三（zhang）");
  // Only blanks: trimmed to nothing, it must not erase the stored name.
  config::BindAccountName("   ");
  EXPECT_EQ(config::CurrentName(), "张三");
  // Another user replaces the binding; the name stays until the platform sends another.
  config::BindAccount("li");
  EXPECT_EQ(config::AccountLabel(), "张三（li）");
}

TEST_F(Config, AccountLabelCases) {
  struct Case {
    const char* user;
    const char* name;
    const char* label;
  } cases[] = {
      {"zhang", "张三", "张三（zhang）"}, {"zhang", "zhang", "zhang"}, {"zhang", "", "zhang"},
      {"", "张三", "张三"},              {"", "", ""},                 {"zhang", " 张三  ", "张三（zhang）"},
      {"zhang", "  ", "zhang"},
  };
  // Neighbouring cases add up to different lengths (11, 10, 5, 6, 0, 14 and 7 bytes of user and
  // name), so each write changes the file size and is read even if the clock did not move.
  for (const auto& c : cases) {
    write(std::string("{\"current_user\": \"") + c.user + "\", \"current_user_name\": \"" + c.name + "\"}");
    EXPECT_EQ(config::AccountLabel(), c.label) << c.user << "/" << c.name;
  }
}

TEST_F(Config, ShareChangesAndTheirBytes) {
  // No user is bound yet, so there is nobody to own the share, although the folder exists.
  auto none = config::AddShare(a);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "共享授权还没确认归属——请先在本机用你的账号登录并连接一次，再添加共享目录");
  auto noneRm = config::RemoveShare(a);
  ASSERT_FALSE(noneRm);
  EXPECT_EQ(noneRm.error().message, "还没在本机登录连接过，无法取消共享");

  config::BindAccount("zhang");
  auto r = config::AddShare(a);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, V{a});
  // The same folder twice keeps one entry and is no error, also written another way.
  r = config::AddShare("  " + a + p::Separator() + "." + p::Separator() + "  ");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, V{a});
  r = config::AddShare("~/共享 b");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (V{a, b}));
  EXPECT_EQ(config::ActiveShares(), (V{a, b}));
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\",\n  \"shares_by_user\": {\n    \"zhang\": [\n      " +
                         js(a) + ",\n      " + js(b) + "\n    ]\n  }\n}");

  r = config::RemoveShare(a);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, V{b});
  // Removing a folder that is not shared is an error, while adding one twice is not.
  auto again = config::RemoveShare(a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "不在共享白名单里: " + a);
  r = config::RemoveShare(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, V{});
  EXPECT_EQ(config::ActiveShares(), V{});
  // The last removal leaves an empty list under the user instead of dropping the entry.
  EXPECT_EQ(bytes(),
            "{\n  \"allow\": null,\n  \"current_user\": \"zhang\",\n  \"shares_by_user\": {\n    \"zhang\": []\n  }\n}");
}

TEST_F(Config, UsersAreWrittenSortedAndKeepTheirOwnShares) {
  // The unknown key "extra" is here to show that a save does not carry it over; it is absent from
  // the bytes expected below.
  write("{\"allow\": [\"10.0.0.0/8\", \"fd00::/8\"], \"current_user\": \"b-user\", \"shares_by_user\": {\"b-user\": [" + js(b) +
        "]}, \"extra\": 1}");
  EXPECT_EQ(config::AllowNetworks(), (V{"10.0.0.0/8", "fd00::/8"}));
  config::BindAccount("a-user");
  EXPECT_EQ(config::ActiveShares(), V{});
  ASSERT_TRUE(config::AddShare(a));
  // The user bound second comes first, because the map orders its keys and not the time of
  // binding.
  EXPECT_EQ(bytes(), "{\n  \"allow\": [\n    \"10.0.0.0/8\",\n    \"fd00::/8\"\n  ],\n  \"current_user\": \"a-user\",\n"
                     "  \"shares_by_user\": {\n    \"a-user\": [\n      " +
                         js(a) + "\n    ],\n    \"b-user\": [\n      " + js(b) + "\n    ]\n  }\n}");
  // Switching back finds the earlier user's list untouched.
  config::BindAccount("b-user");
  EXPECT_EQ(config::ActiveShares(), V{b});
}

TEST_F(Config, AddShareRefusesBadPathsAndChangesNothing) {
  config::BindAccount("zhang");
  // Taken after the binding, so the last check proves that no refused call wrote to the file.
  std::string before = bytes();
  ASSERT_TRUE(sys::WriteFileAtomic(at("home/file.txt"), "x"));
  struct Case {
    std::string in, message;
  } cases[] = {
      {"  ", "目录不能为空"},
      {"", "目录不能为空"},
      {at("home/missing"), "目录不存在: " + at("home/missing")},
      {at("home/file.txt"), "不是目录: " + at("home/file.txt")},
  };
  for (const auto& c : cases) {
    auto r = config::AddShare(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The path is checked before the list is searched, hence the message for an empty path and not
  // the one for a folder not shared.
  EXPECT_EQ(config::RemoveShare(" ").error().message, "目录不能为空");
  EXPECT_EQ(bytes(), before);
}

TEST_F(Config, RemoveShareOfAFolderThatIsGone) {
  config::BindAccount("zhang");
  std::string gone = at("home/gone");
  ASSERT_TRUE(sys::MakeDirs(gone));
  ASSERT_TRUE(config::AddShare(gone));
  // From here on AddShare would refuse this path; RemoveShare compares text alone.
  ASSERT_TRUE(sys::Remove(gone));
  auto r = config::RemoveShare(gone);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, V{});
}

// None of these calls looks for the folder: the third and fourth cases name paths the fixture
// never creates. Relative input is resolved against the current directory, and "~x" counts as
// relative.
TEST_F(Config, NormalizeSharePath) {
  auto cwd = sys::CurrentDir();
  ASSERT_TRUE(cwd);
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~", home},
      {"~/", home},
      {" ~/a/../b ", p::Join(home, "b")},
      {"x/y/", p::Join({*cwd, "x", "y"})},
      {"~x", p::Join(*cwd, "~x")},
      {a + p::Separator() + p::Separator() + "c" + p::Separator() + ".." + p::Separator(), a},
  };
  for (const auto& c : cases) {
    auto r = config::NormalizeSharePath(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST_F(Config, LegacySharesWaitForAnOwner) {
  write("{\"current_user\": \"zhang\", \"shares_by_user\": {\"zhang\": [\"/c\"]}, \"shares\": [" + js(a) + ", " + js(b) +
        "]}");
  // The file names no share_user, so the legacy list belongs to nobody and only "/c" is active.
  EXPECT_TRUE(config::SharesSuspended());
  EXPECT_EQ(config::ActiveShares(), V{"/c"});
  config::BindAccount("zhang");  // the same user: the claim alone is the change
  EXPECT_FALSE(config::SharesSuspended());
  // Claimed folders follow the user's own ones, in their old order.
  EXPECT_EQ(config::ActiveShares(), (V{"/c", a, b}));
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\",\n  \"shares_by_user\": {\n    \"zhang\": [\n"
                     "      \"/c\",\n      " +
                         js(a) + ",\n      " + js(b) + "\n    ]\n  }\n}");
}

TEST_F(Config, LegacySharesOfAKnownOwner) {
  write("{\"current_user\": \"zhang\", \"shares\": [" + js(a) + "], \"share_user\": \"zhang\"}");
  EXPECT_FALSE(config::SharesSuspended());
  // The owner is the current user, so the list counts although no change has moved it yet.
  EXPECT_EQ(config::ActiveShares(), V{a});
  // They go to their owner even when another user removes a share.
  write("{\"current_user\": \"li\", \"shares_by_user\": {\"li\": [" + js(b) + "]}, \"shares\": [" + js(a) +
        "], \"share_user\": \"zhang\"}");
  // The current user does not see the legacy folder of the other one.
  EXPECT_EQ(config::ActiveShares(), V{b});
  ASSERT_TRUE(config::RemoveShare(b));
  // Looks at the whole record, since ActiveShares would show only the current user's part.
  auto f = config::load();
  EXPECT_EQ(f.shares_by_user.at("zhang"), V{a});
  EXPECT_EQ(f.shares_by_user.at("li"), V{});
  EXPECT_TRUE(f.shares.empty());
  EXPECT_EQ(f.share_user, "");
}

TEST_F(Config, ClaimLegacy) {
  config::File f;
  // Nothing to claim, so nothing changed.
  EXPECT_FALSE(config::claimLegacy("zhang", f));
  f.shares = {"/x", "/y"};
  // Neither share_user nor the argument names an owner, so the list must stay for a later claim.
  EXPECT_FALSE(config::claimLegacy("", f));
  f.shares_by_user["zhang"] = {"/x"};
  EXPECT_TRUE(config::claimLegacy("zhang", f));
  EXPECT_EQ(f.shares_by_user["zhang"], (V{"/x", "/x", "/y"}));  // duplicates are kept
  EXPECT_TRUE(f.shares.empty());
}

TEST_F(Config, CacheFollowsTimeAndSize) {
  // This name and the next have four letters each, so both files have the same size.
  write("{\"current_user\": \"aaaa\"}");
  EXPECT_EQ(config::CurrentUser(), "aaaa");
  auto st = sys::Stat(file);
  ASSERT_TRUE(st);
  // Same size and time: the cache answers.
  write("{\"current_user\": \"bbbb\"}");
  ASSERT_TRUE(sys::testing::SetModTime(file, st->mtime_ns));
  EXPECT_EQ(config::CurrentUser(), "aaaa");
  // Another time: read again.
  ASSERT_TRUE(sys::testing::SetModTime(file, st->mtime_ns - 5000000000));
  // The time moved five seconds back: a stamp is compared for equality, so an older file is read
  // as well as a newer one.
  EXPECT_EQ(config::CurrentUser(), "bbbb");
  // Another size at the same time: read again.
  auto st2 = sys::Stat(file);
  // Two bytes shorter than before, which alone must be enough to trigger a read.
  write("{\"current_user\": \"cc\"}");
  ASSERT_TRUE(sys::testing::SetModTime(file, st2->mtime_ns));
  EXPECT_EQ(config::CurrentUser(), "cc");
  // A file that cannot be looked at keeps the cache.
  ASSERT_TRUE(sys::Remove(file));
  EXPECT_EQ(config::CurrentUser(), "cc");
}

TEST_F(Config, OwnWritesAreNotReadAgain) {
  config::BindAccount("zhang");
  // Edit the file behind the module's back without changing time or size: a load that
  // trusted the module's own write keeps answering from the cache.
  auto st = sys::Stat(file);
  std::string text = bytes();
  // The replacement also has five characters, so the size stays the same.
  text.replace(text.find("zhang"), 5, "wang_");
  ASSERT_TRUE(sys::WriteFileAtomic(file, text));
  ASSERT_TRUE(sys::testing::SetModTime(file, st->mtime_ns));
  EXPECT_EQ(config::CurrentUser(), "zhang");
  // A change always reads the file first.
  config::BindAccountName("W");
  EXPECT_EQ(config::CurrentUser(), "wang_");
}

TEST_F(Config, DecodeIsLenient) {
  struct Case {
    const char* text;
    config::File want;
  };
  // What the mixed text below should give: the number in the list of "a" is skipped, "b" is
  // dropped for being a string, "n" keeps an empty list because it is null, and the mistyped
  // allow, user and name stay at their defaults.
  config::File typed;
  typed.shares_by_user["a"] = {"/x"};
  typed.shares_by_user["n"] = {};
  typed.shares = {"s"};
  typed.share_user = "o";
  // Differs from a default File only in that allow is set, though empty.
  config::File emptyAllow;
  emptyAllow.allow = V{};
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[1, 2]", {}},
      {"{\"current_user\": \"x\"} trailing", {}},
      {"{\"allow\": \"10.0.0.0/8\", \"current_user\": 5, \"current_user_name\": null, \"shares_by_user\": {\"a\": [\"/x\", 3],"
       " \"b\": \"y\", \"n\": null}, \"shares\": [\"s\"], \"share_user\": \"o\", \"other\": {}}",
       typed},
      {"{\"allow\": []}", emptyAllow},
  };
  for (const auto& c : cases) EXPECT_EQ(config::decode(c.text), c.want) << c.text;
  // The two encodings show that an empty allow list survives a save and does not turn into null.
  EXPECT_EQ(config::encode(emptyAllow), "{\n  \"allow\": [],\n  \"current_user\": \"\"\n}");
  EXPECT_EQ(config::encode({}), "{\n  \"allow\": null,\n  \"current_user\": \"\"\n}");
}

TEST_F(Config, BrokenFileReadsEmptyAndIsReplacedWhole) {
  // The text breaks off inside a list. Nothing is rescued from the readable part, so even the user
  // comes back empty.
  write("{\"current_user\": \"zhang\", \"shares_by_user\": {\"zhang\": [");
  EXPECT_EQ(config::CurrentUser(), "");
  config::BindAccount("zhang");
  // The new file holds the binding alone, with no trace of the shares in the broken text.
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\"\n}");
}

TEST_F(Config, FailedChangesAndSaves) {
  config::BindAccount("zhang");
  // A change that fails is not saved but its edits stay in the cache.
  auto [rec, st] = config::mutate([](config::File& f) -> zum::Result<bool> {
    f.current_name = "half";
    return zum::Fail("boom");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "boom");
  EXPECT_EQ(rec.current_name, "half");
  EXPECT_EQ(bytes(), "{\n  \"allow\": null,\n  \"current_user\": \"zhang\"\n}");

  // A save that fails leaves the cache as it was.
  ASSERT_TRUE(sys::WriteFileAtomic(at("blocker"), "x"));
  ASSERT_TRUE(sys::Setenv("LOCAL_CONFIG_FILE", p::Join(at("blocker"), "config.json")));
  // Makes the module pick up the blocked path and start from an empty cache.
  config::ResetForTest();
  EXPECT_FALSE(config::BindAccount("zhang"));
  EXPECT_FALSE(config::BindAccountName("张三"));
  // Neither failed binding may show up in the cache.
  EXPECT_EQ(config::CurrentUser(), "");
  auto r = config::mutate([](config::File& f) -> zum::Result<bool> {
    f.current_user = "li";
    return true;
  });
  EXPECT_FALSE(r.second);
  // The returned record is the one from before the change, not the edited copy.
  EXPECT_EQ(r.first.current_user, "");
  EXPECT_EQ(config::CurrentUser(), "");
}

// Each AddShare reads, edits and saves under one lock. If the lock were released between those
// steps, two threads could start from the same list and one folder would be lost.
TEST_F(Config, ConcurrentChangesAllLand) {
  config::BindAccount("zhang");
  V dirs;
  // With single digits the names are created in sorted order, which the comparison at the end
  // relies on.
  for (int i = 0; i < 8; i++) {
    dirs.push_back(at("home/d" + std::to_string(i)));
    ASSERT_TRUE(sys::MakeDirs(dirs.back()));
  }
  std::vector<std::thread> threads;
  // Each thread holds its own copy of the path. The result is dropped because the final list shows
  // whether the change landed.
  for (const auto& d : dirs) threads.emplace_back([d] { (void)config::AddShare(d); });
  for (auto& t : threads) t.join();
  auto active = config::ActiveShares();
  // The threads finish in no fixed order, so the list is sorted before it is compared.
  std::sort(active.begin(), active.end());
  EXPECT_EQ(active, dirs);
}

}  // namespace
