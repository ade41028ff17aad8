/*
 * Runs the file functions on a real scratch folder and checks what is left on disk as well as what
 * the calls return. The fixture supplies the folder, at() builds paths inside it, and entries()
 * counts what a write left there. Links come from a testing helper, and heldOpen asks the system
 * whether this process still has a file open. Checks that Windows or Wine would answer differently
 * are compiled out or skipped.
 */
#include "pkg/sys/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifdef _WIN32
#include <windows.h>
#endif

#include "pkg/sys/fileops.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

namespace p = sys::path;

// GoogleTest builds a new fixture object for each test, so tmp is made anew and exact entry counts
// such as 0 or 1 hold whatever ran before.
class Fs : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"zumfs"};
  std::string at(std::string_view rel) { return p::Join(tmp.dir, rel); }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without a
  // scratch folder.
  void SetUp() override { ASSERT_FALSE(tmp.dir.empty()); }
  size_t entries(const std::string& dir) {
    size_t n = 0;
    // The path is UTF-8, hence u8path: Windows would read a plain narrow string in its own code
    // page. Only direct children count, so a folder is one entry whatever it holds.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir))) n++;
    return n;
  }
};

TEST_F(Fs, WriteAtomicCreatesAndReplaces) {
  std::string f = at("配置.json");
  ASSERT_TRUE(sys::WriteFileAtomic(f, "first"));
  EXPECT_EQ(*sys::ReadFile(f), "first");
  auto st = sys::Stat(f);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsFile());
  EXPECT_EQ(st->size, 5u);
#ifndef _WIN32
  // 0600 is the default mode of WriteFileAtomic. Windows derives the bits from the attributes and
  // would give 0666 here.
  EXPECT_EQ(st->mode, 0600u);
#endif
  std::string big(300000, 'z');
  ASSERT_TRUE(sys::WriteFileAtomic(f, big));
  EXPECT_EQ(*sys::ReadFile(f), big);
  // Empty data must replace too: the 300000 old bytes may not stay because there was nothing to
  // write.
  ASSERT_TRUE(sys::WriteFileAtomic(f, ""));
  EXPECT_EQ(*sys::ReadFile(f), "");
  // Three writes have run by now, so a single entry means that each temporary file was renamed
  // over the target.
  EXPECT_EQ(entries(tmp.dir), 1u) << "a temporary file was left behind";
}

TEST_F(Fs, CreateNewRefusesATakenName) {
  const std::string f = at("钉图.png");
  auto w = sys::FileWriter::CreateNew(f, 0644);
  // Reading error() here is fine, because GoogleTest evaluates the streamed message only when the
  // check fails.
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(w->Write("first"));
  ASSERT_TRUE(w->Close());
  auto again = sys::FileWriter::CreateNew(f, 0644);
  ASSERT_FALSE(again);
  EXPECT_TRUE(sys::IsExist(again.error())) << again.error().message;
  // An open that cut the file before refusing it would leave it empty here.
  EXPECT_EQ(*sys::ReadFile(f), "first");
  auto lost = sys::FileWriter::CreateNew(at("missing/x.png"), 0644);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(sys::IsNotExist(lost.error())) << lost.error().message;
}

// Whether this process still holds the file open.
bool heldOpen(const std::string& path) {
  const auto file = std::filesystem::u8path(path);
#ifdef _WIN32
  // Share mode 0 conflicts with a handle that is already open, even one of this process, so a
  // sharing violation means the file is held. Another failure, such as a missing file, counts as
  // not held.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return false;
#else
  // The links in /proc/self/fd show resolved paths, so the wanted path is resolved as well. This
  // form of canonical throws when the file does not exist.
  const auto want = std::filesystem::canonical(file);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be gone by the time its link is read; with ec that is no match instead of
    // an exception.
    if (std::filesystem::read_symlink(e.path(), ec) == want && !ec) return true;
  }
  return false;
#endif
}

TEST_F(Fs, AWriterMovedOverAnotherClosesTheOthersFile) {
  const std::string first = at("first.txt"), second = at("second.txt");
  auto w = sys::FileWriter::CreateNew(first, 0644);
  ASSERT_TRUE(w) << w.error().message;
  // Proves that heldOpen can see an open file, which gives the false answers below their meaning.
  ASSERT_TRUE(heldOpen(first));
  auto other = sys::FileWriter::CreateNew(second, 0644);
  ASSERT_TRUE(other) << other.error().message;
  *w = std::move(*other);
  // The assignment itself must close the old file: w lives until the test ends, so its destructor
  // would come too late.
  EXPECT_FALSE(heldOpen(first));
  EXPECT_EQ(w->Path(), second);
  ASSERT_TRUE(w->Write("kept"));
  ASSERT_TRUE(w->Close());
  EXPECT_FALSE(heldOpen(second));
  EXPECT_EQ(*sys::ReadFile(second), "kept");
}

TEST_F(Fs, WriteAtomicFailsWithoutFolderAndKeepsNothing) {
  auto r = sys::WriteFileAtomic(at("missing/x.json"), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(sys::IsNotExist(r.error())) << r.error().message;
  // The write makes no parent folders, so neither "missing" nor a temporary file may appear.
  EXPECT_EQ(entries(tmp.dir), 0u);
}

TEST_F(Fs, WriteAtomicThroughLinkKeepsTheLink) {
  ASSERT_TRUE(sys::MakeDirs(at("real")));
  ASSERT_TRUE(sys::WriteFileAtomic(at("real/c.json"), "old"));
  ASSERT_TRUE(sys::testing::MakeLink(at("real"), at("dirlink")));
  // Only a parent is a link here, so replaceTarget returns the path as it is and the rename takes
  // place inside real.
  ASSERT_TRUE(sys::WriteFileAtomic(at("dirlink/c.json"), "new"));
  EXPECT_EQ(*sys::ReadFile(at("real/c.json")), "new");
  EXPECT_TRUE(sys::Lstat(at("dirlink"))->IsLink());
#ifndef _WIN32
  // Wine shows links to files as plain files; the file link case is the Linux one.
  ASSERT_TRUE(sys::testing::MakeLink(at("real/c.json"), at("filelink")));
  // Now the last element is the link. replaceTarget turns it into real/c.json; a rename onto
  // filelink would put a plain file in the link's place.
  ASSERT_TRUE(sys::WriteFileAtomic(at("filelink"), "newer"));
  EXPECT_TRUE(sys::Lstat(at("filelink"))->IsLink());
  EXPECT_EQ(*sys::ReadFile(at("real/c.json")), "newer");
#endif
}

TEST_F(Fs, StatAndLstatTellKindsApart) {
  ASSERT_TRUE(sys::MakeDirs(at("d/e")));
  ASSERT_TRUE(sys::WriteFileAtomic(at("d/f.txt"), "abc"));
  ASSERT_TRUE(sys::testing::MakeLink(at("d"), at("ld")));

  EXPECT_TRUE(sys::Lstat(at("d"))->IsDir());
  EXPECT_TRUE(sys::Lstat(at("d/f.txt"))->IsFile());
  EXPECT_EQ(sys::Lstat(at("d/f.txt"))->size, 3u);
  EXPECT_TRUE(sys::Lstat(at("ld"))->IsLink());
  EXPECT_TRUE(sys::Stat(at("ld"))->IsDir());
  EXPECT_TRUE(sys::Stat(at("ld/f.txt"))->IsFile());
  // A volume root is never reported as a link.
  EXPECT_FALSE(sys::Lstat(p::VolumeName(tmp.dir).empty() ? "/" : std::string(p::VolumeName(tmp.dir)) + "\\")->IsLink());

  auto before = sys::Stat(at("d/f.txt"))->mtime_ns;
  // The bound is 1.6e18 nanoseconds. A time left in seconds, or in 100 ns steps since 1601 (about
  // 1.3e17), would fall below it.
  EXPECT_GT(before, int64_t{1600000000} * 1000000000);

  for (auto fn : {&sys::Lstat, &sys::Stat}) {
    auto missing = fn(at("nope"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(sys::IsNotExist(missing.error())) << missing.error().message;
    EXPECT_NE(missing.error().message.find("nope"), std::string::npos);
    // Windows has separate error codes for a missing file and a missing folder on the way; both
    // must carry the same identity.
    auto under = fn(at("nope/deeper"));
    ASSERT_FALSE(under);
    EXPECT_TRUE(sys::IsNotExist(under.error())) << under.error().message;
  }
#ifndef _WIN32
  ASSERT_TRUE(sys::testing::MakeLink(at("gone"), at("dangling")));
  EXPECT_TRUE(sys::Lstat(at("dangling"))->IsLink());
  EXPECT_TRUE(sys::IsNotExist(sys::Stat(at("dangling")).error()));
#endif
}

TEST_F(Fs, RealPathResolvesLinks) {
  ASSERT_TRUE(sys::MakeDirs(at("a/b")));
  ASSERT_TRUE(sys::WriteFileAtomic(at("a/b/f"), "x"));
  ASSERT_TRUE(sys::testing::MakeLink(at("a"), at("la")));
  auto direct = sys::RealPath(at("a/b/f"));
  ASSERT_TRUE(direct) << direct.error().message;
  // This comparison needs the scratch path itself to be free of links, else the resolved path
  // would differ from at().
  EXPECT_EQ(*direct, at("a/b/f"));
  auto via = sys::RealPath(at("la/b/f"));
  ASSERT_TRUE(via) << via.error().message;
  EXPECT_EQ(*via, *direct);
  EXPECT_EQ(*sys::RealPath(at("la")), at("a"));
  // A relative link target counts from the link's folder.
  ASSERT_TRUE(sys::testing::MakeLink("a/b", at("rel")));
  EXPECT_EQ(*sys::RealPath(at("rel")), at("a/b"));
  auto missing = sys::RealPath(at("la/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(sys::IsNotExist(missing.error())) << missing.error().message;
}

TEST_F(Fs, MakeDirs) {
  ASSERT_TRUE(sys::MakeDirs(at("x/y/z")));
  EXPECT_TRUE(sys::Stat(at("x/y/z"))->IsDir());
#ifndef _WIN32
  // x/y was only made on the way to z, so this shows that the default mode reaches the parents
  // too.
  EXPECT_EQ(sys::Stat(at("x/y"))->mode & 0777, 0700u);
#endif
  // The first Stat finds a folder, so the list of missing folders stays empty and nothing is made.
  EXPECT_TRUE(sys::MakeDirs(at("x/y/z")));
  EXPECT_TRUE(sys::MakeDirs(at("x/y/z/")));
  ASSERT_TRUE(sys::WriteFileAtomic(at("file"), "x"));
  EXPECT_FALSE(sys::MakeDirs(at("file")));
  // Stat fails on file/sub, the climb goes up to file, and that exists without being a folder,
  // which ends in notADir.
  EXPECT_FALSE(sys::MakeDirs(at("file/sub")));
}

// Making the folders of a deep path loops instead of recursing, so it fits a small stack.
TEST_F(Fs, MakeDirsOfADeepPathOnASmallStack) {
  std::string top = at("deep");
  size_t levels = sys::testing::DeepLevels(top);
  std::string bottom = top;
  for (size_t i = 0; i < levels; i++) bottom += std::string(1, p::Separator()) + "d";
  auto ran = sys::testing::RunWithStack(sys::testing::kSmallStack, [&] {
    auto made = sys::MakeDirs(bottom);
    // EXPECT, since a fatal check would return from the lambda only and not from the test.
    EXPECT_TRUE(made) << made.error().message;
  });
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(sys::Stat(bottom)->IsDir());
}

TEST_F(Fs, ReadFileErrors) {
  auto missing = sys::ReadFile(at("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(sys::IsNotExist(missing.error()));
  ASSERT_TRUE(sys::MakeDirs(at("dir")));
  auto dir = sys::ReadFile(at("dir"));
  ASSERT_FALSE(dir);
  EXPECT_FALSE(sys::IsNotExist(dir.error()));
}

TEST_F(Fs, RemoveFilesFoldersAndLinks) {
  ASSERT_TRUE(sys::MakeDirs(at("keep/sub")));
  ASSERT_TRUE(sys::WriteFileAtomic(at("keep/f"), "x"));
  ASSERT_TRUE(sys::testing::MakeLink(at("keep"), at("lk")));
  if (!sys::testing::UnderWine()) {
    // Wine cannot remove a link to a folder made on the Linux side; Windows can.
    ASSERT_TRUE(sys::Remove(at("lk")));
    EXPECT_TRUE(sys::IsNotExist(sys::Lstat(at("lk")).error()));
  }
  EXPECT_EQ(*sys::ReadFile(at("keep/f")), "x");
  EXPECT_FALSE(sys::Remove(at("keep")));  // not empty
  // Remove takes only empty folders, so the children go first.
  ASSERT_TRUE(sys::Remove(at("keep/f")));
  ASSERT_TRUE(sys::Remove(at("keep/sub")));
  ASSERT_TRUE(sys::Remove(at("keep")));
  auto gone = sys::Remove(at("keep"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(sys::IsNotExist(gone.error())) << gone.error().message;
}

TEST_F(Fs, RemoveAllStopsAtLinks) {
  // This folder lies outside the tree being removed. Its file would be lost if RemoveAll walked
  // through the link t/u/out.
  sys::testing::ScratchDir outside{"zumout"};
  ASSERT_TRUE(sys::WriteFileAtomic(p::Join(outside.dir, "precious"), "x"));
  ASSERT_TRUE(sys::MakeDirs(at("t/u")));
  ASSERT_TRUE(sys::testing::MakeLink(outside.dir, at("t/u/out")));
  ASSERT_TRUE(sys::testing::RemoveAll(at("t")));
  EXPECT_TRUE(sys::IsNotExist(sys::Lstat(at("t")).error()));
  EXPECT_EQ(*sys::ReadFile(p::Join(outside.dir, "precious")), "x");
}

}  // namespace
