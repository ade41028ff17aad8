#include "pkg/sys/walk.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

namespace p = sys::path;

// One line per call: "visit <rel> <kind>" or "leave <rel>", the root's rel shown as ".".
struct Recorder {
  std::vector<std::string> lines;
  std::function<sys::WalkStep(const sys::WalkEntry&)> decide = [](const sys::WalkEntry&) {
    return sys::WalkStep::Continue;
  };

  static std::string kind(const sys::WalkEntry& e) {
    if (e.err) return "error";
    switch (e.info.kind) {
      case sys::FileKind::File: return "file";
      case sys::FileKind::Dir: return "dir";
      case sys::FileKind::Link: return "link";
      default: return "other";
    }
  }
  void walk(const std::string& root, bool withLeave = false) {
    sys::Walk(
        root,
        [&](const sys::WalkEntry& e) {
          lines.push_back("visit " + (e.IsRoot() ? std::string(".") : e.rel) + " " + kind(e));
          return decide(e);
        },
        withLeave ? sys::WalkLeave([&](const sys::WalkEntry& e) {
          lines.push_back("leave " + (e.IsRoot() ? std::string(".") : e.rel));
        })
                  : sys::WalkLeave{});
  }
};

class Walk : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"zumwalk"};
  std::string at(std::string_view rel) { return p::Join(tmp.dir, rel); }
  void file(std::string_view rel, std::string_view data = "x") {
    ASSERT_TRUE(sys::MakeDirs(p::Dir(at(rel))));
    ASSERT_TRUE(sys::WriteFileAtomic(at(rel), data));
  }
  void SetUp() override {
    ASSERT_FALSE(tmp.dir.empty());
    // tree/B/c, tree/a/b/f, tree/a/e (empty), tree/z.txt, links to a folder and a file outside.
    file("tree/B/c");
    file("tree/a/b/f");
    ASSERT_TRUE(sys::MakeDirs(at("tree/a/e")));
    file("tree/z.txt");
    file("outside/secret/s.txt");
    file("outside/one.txt");
    ASSERT_TRUE(sys::testing::MakeLink(at("outside/secret"), at("tree/a/dl")));
    ASSERT_TRUE(sys::testing::MakeLink(at("outside/one.txt"), at("tree/fl")));
  }
  // Wine shows a link to a file made on the Linux side as that file.
  std::string fileLinkKind() const { return sys::testing::UnderWine() ? "file" : "link"; }
};

TEST_F(Walk, PreOrderByNameWithLinksReportedNotFollowed) {
  Recorder r;
  r.walk(at("tree"));
  std::vector<std::string> want = {
      "visit . dir",   "visit B dir", "visit B/c file",  "visit a dir",      "visit a/b dir",
      "visit a/b/f file", "visit a/dl link", "visit a/e dir", "visit fl " + fileLinkKind(), "visit z.txt file",
  };
  EXPECT_EQ(r.lines, want);
}

TEST_F(Walk, LeavesEachFolderAfterItsContents) {
  Recorder r;
  r.walk(at("tree/a"), true);
  std::vector<std::string> want = {"visit . dir", "visit b dir",  "visit b/f file", "leave b",
                                   "visit dl link", "visit e dir", "leave e",       "leave ."};
  EXPECT_EQ(r.lines, want);
}

TEST_F(Walk, PathsJoinTheRootAsGiven) {
  std::vector<std::string> paths;
  std::string root = at("tree/a/b") + std::string(1, p::Separator());
  sys::Walk(root, [&](const sys::WalkEntry& e) {
    paths.push_back(e.path);
    return sys::WalkStep::Continue;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{root, root + "f"}));
}

TEST_F(Walk, VisitorSkipsChildrenOrStops) {
  struct Case {
    const char* name;
    std::function<sys::WalkStep(const sys::WalkEntry&)> decide;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"skip a folder",
       [](const sys::WalkEntry& e) { return e.rel == "a" ? sys::WalkStep::SkipChildren : sys::WalkStep::Continue; },
       {"visit . dir", "visit B dir", "visit B/c file", "leave B", "visit a dir", "visit fl " + fileLinkKind(),
        "visit z.txt file", "leave ."}},
      {"stop inside a folder",
       [](const sys::WalkEntry& e) { return e.rel == "a/b/f" ? sys::WalkStep::Stop : sys::WalkStep::Continue; },
       {"visit . dir", "visit B dir", "visit B/c file", "leave B", "visit a dir", "visit a/b dir", "visit a/b/f file"}},
      {"skip the root",
       [](const sys::WalkEntry&) { return sys::WalkStep::SkipChildren; },
       {"visit . dir"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.decide = c.decide;
    r.walk(at("tree"), true);
    EXPECT_EQ(r.lines, c.want);
  }
}

TEST_F(Walk, RootThatIsMissingAFileOrALink) {
  struct Case {
    std::string root;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {at("nope"), {"visit . error"}},
      {at("tree/z.txt"), {"visit . file"}},
      {at("tree/a/dl"), {"visit . link"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.root);
    Recorder r;
    r.walk(c.root, true);
    EXPECT_EQ(r.lines, c.want);
  }
}

TEST_F(Walk, FolderEntriesAreTheListingAndInfoIsTheEntry) {
  sys::Walk(at("tree/a"), [&](const sys::WalkEntry& e) {
    if (e.info.kind == sys::FileKind::Dir) {
      EXPECT_TRUE(e.entries) << e.rel;
      auto listed = sys::ReadDir(e.path);
      EXPECT_EQ(e.entries->size(), listed->size()) << e.rel;
    } else {
      EXPECT_EQ(e.entries, nullptr) << e.rel;
    }
    if (e.rel == "b/f") {
      EXPECT_EQ(e.info.name, "f");
      EXPECT_EQ(e.info.size, 1);
      EXPECT_EQ(e.info.mtime_ns, sys::Lstat(e.path)->mtime_ns);
    }
    return sys::WalkStep::Continue;
  });
}

// The walk loops instead of recursing: a deep tree (DeepLevels: 5000 levels, or as many as
// the system's paths or Wine's speed allow) fits a stack that a recursion per level overflows.
TEST_F(Walk, DeepTreeOnASmallStack) {
  std::string top = at("deep");
  size_t levels = sys::testing::DeepLevels(top);
  ASSERT_TRUE(sys::MakeDirs(top));
  ASSERT_TRUE(sys::testing::MakeDeepChain(top, levels, {"f"}));
  std::cout << "[ depth    ] " << levels << " levels\n";
  size_t visits = 0, leaves = 0, deepest = 0;
  auto ran = sys::testing::RunWithStack(sys::testing::kSmallStack, [&] {
    sys::Walk(
        top,
        [&](const sys::WalkEntry& e) {
          visits++;
          deepest = std::max(deepest, e.rel.size());
          return sys::WalkStep::Continue;
        },
        [&](const sys::WalkEntry&) { leaves++; });
  });
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(visits, levels + 2);  // the root, the folders and the file
  EXPECT_EQ(leaves, levels + 1);
  EXPECT_EQ(deepest, 2 * levels + 1);  // "d/d/.../d/f"
}

#ifndef _WIN32
// 5000 levels reach past the longest path Linux takes (PATH_MAX, 2000 levels of one-letter
// names): the walk lists every folder it can, reports the first one whose path is too long with
// its error, and needs no more than a small stack for all of it. (Windows takes 32767
// characters: DeepTreeOnASmallStack goes 5000 levels deep there.)
TEST_F(Walk, FolderPastTheLongestPathIsReportedWithItsError) {
  constexpr size_t kLevels = 5000;
  std::string top = at("deeper");
  ASSERT_TRUE(sys::MakeDirs(top));
  struct Cleanup {
    std::string top;
    ~Cleanup() {
      auto removed = sys::testing::RemoveDeepChain(top, {"f"});
      EXPECT_TRUE(removed) << removed.error().message;
    }
  } cleanup{top};
  auto bottom = sys::testing::MakeDeepChain(top, kLevels, {"f"});
  ASSERT_TRUE(bottom) << bottom.error().message;
  size_t folders = 0;
  std::vector<std::string> errors;
  auto ran = sys::testing::RunWithStack(sys::testing::kSmallStack, [&] {
    sys::Walk(top, [&](const sys::WalkEntry& e) {
      if (e.info.kind == sys::FileKind::Dir) folders++;
      if (e.err) errors.push_back(e.path);
      return sys::WalkStep::Continue;
    });
  });
  ASSERT_TRUE(ran) << ran.error().message;
  // "/d" per level; the deepest that can be listed leaves room for the terminating NUL.
  size_t listable = (PATH_MAX - 1 - top.size()) / 2;
  std::string firstTooLong = top;
  for (size_t i = 0; i <= listable; i++) firstTooLong += "/d";
  EXPECT_EQ(folders, listable + 2);  // the root, the listed ones, the one too long
  EXPECT_EQ(errors, std::vector<std::string>{firstTooLong});
}
#endif

}  // namespace
