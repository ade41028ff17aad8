/*
 * Tests folder listings and the regular-file reader against real files in a scratch folder. One
 * fixture serves both groups: it makes a new root before each test and removes it afterwards.
 * Files are mostly written through the standard library rather than the code under test, and
 * listings are compared with Lstat and opened files with RealPath.
 */
#include "pkg/sys/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "pkg/sys/fileio.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/testing.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// From C++20 on, u8string returns char8_t characters, so they are copied one by one into a plain
// string.
std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number keeps tests and parallel runs out of each other's folders.
    root_ = fs::temp_directory_path() / ("zum-sys-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    (void)sys::testing::RemoveAll(u8(root_));
  }
  void write(const std::string& rel, const std::string& data) {
    // Binary mode stops Windows from lengthening line ends, which would upset the size checks. The
    // temporary stream closes at the end of the statement, so the data is in the file when write
    // returns.
    std::ofstream(root_ / fs::u8path(rel), std::ios::binary) << data;
  }
  // The empty case is separate because joining an empty path would add a trailing separator to the
  // root.
  std::string path(const std::string& rel = "") const { return u8(rel.empty() ? root_ : root_ / fs::u8path(rel)); }
  fs::path root_;
};

using DirTest = TempDir;

TEST_F(DirTest, ListsSortedWithKindsAndSizes) {
  write("b.txt", "hello");
  fs::create_directory(root_ / "B");
  fs::create_directory(root_ / "a");
  write("中文.txt", "xy");
  auto got = sys::ReadDir(path());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 4u);
  // Byte order, not alphabetical order: 'B' is 0x42, 'a' 0x61, 'b' 0x62, and the first UTF-8 byte
  // of the Chinese name is 0xE4.
  EXPECT_EQ((*got)[0].name, "B");
  EXPECT_EQ((*got)[1].name, "a");
  EXPECT_EQ((*got)[2].name, "b.txt");
  EXPECT_EQ((*got)[3].name, "中文.txt");
  EXPECT_EQ((*got)[0].kind, sys::FileKind::Dir);
  EXPECT_EQ((*got)[2].kind, sys::FileKind::File);
  EXPECT_EQ((*got)[2].size, 5);
  EXPECT_EQ((*got)[3].size, 2);
  for (auto& e : *got) {
    EXPECT_TRUE(e.has_info);
    // The bound is 1.5e18 ns after 1970, in mid-2017. A time in milliseconds, or one counted from
    // a wrong start, would most likely miss it.
    EXPECT_GT(e.mtime_ns, int64_t{1'500'000'000} * 1'000'000'000);
  }
}

TEST_F(DirTest, EmptyMissingAndFile) {
  auto empty = sys::ReadDir(path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = sys::ReadDir(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(sys::IsNotExist(missing.error()));
  write("f", "x");
  // Listing a regular file is an error, not an empty result.
  EXPECT_FALSE(sys::ReadDir(path("f")));
}

// An entry of a listing holds what Lstat tells of the same path: one record, filled alike.
TEST_F(DirTest, EntriesHoldWhatLstatTells) {
  write("rw.txt", "hello");
  write("ro.txt", "x");
  ASSERT_TRUE(sys::Chmod(path("ro.txt"), 0444));
#ifndef _WIN32
  // A FIFO shows that a listing also names kinds other than files, folders and links.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
#endif
  auto got = sys::ReadDir(path());
  ASSERT_TRUE(got) << got.error().message;
  std::map<std::string, sys::FileInfo> byName;
  for (const auto& e : *got) {
    SCOPED_TRACE(e.name);
    auto li = sys::Lstat(path(e.name));
    ASSERT_TRUE(li) << li.error().message;
    EXPECT_TRUE(e.has_info);
    EXPECT_EQ(e.kind, li->kind);
    EXPECT_EQ(e.size, li->size);
    EXPECT_EQ(e.mtime_ns, li->mtime_ns);
    EXPECT_EQ(e.mode, li->mode);
    // Keeps only the FileInfo part of the entry; the name lives on as the key.
    byName[e.name] = e;
  }
  EXPECT_NE(byName["rw.txt"].mode & 0200, 0u);
  // No write bit may be left for owner, group or others, the effect of mode 0444.
  EXPECT_EQ(byName["ro.txt"].mode & 0222, 0u);
#ifndef _WIN32
  EXPECT_EQ(byName["pipe"].kind, sys::FileKind::Fifo);
#endif
  ASSERT_TRUE(sys::Chmod(path("ro.txt"), 0644));  // removable again
}

TEST_F(DirTest, LinksAreReportedNotFollowed) {
  fs::create_directory(root_ / "real");
  write("real/inner", "x");
  ASSERT_TRUE(sys::testing::MakeLink(path("real"), path("ln")));
  // The target never existed, so the link can be reported only by looking at the link itself.
  ASSERT_TRUE(sys::testing::MakeLink(path("gone"), path("dangling")));
  auto got = sys::ReadDir(path());
  ASSERT_TRUE(got);
  std::map<std::string, sys::FileKind> kinds;
  for (auto& e : *got) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds["ln"], sys::FileKind::Link);
  EXPECT_EQ(kinds["real"], sys::FileKind::Dir);
  // Wine leaves dangling links out of listings; everywhere else they are links too.
  if (!sys::testing::UnderWine()) {
    EXPECT_EQ(kinds["dangling"], sys::FileKind::Link);
  }
}

using FileIOTest = TempDir;

TEST_F(FileIOTest, ReadsAtOffsetsAndStats) {
  write("f.bin", "0123456789");
  auto f = sys::FileReader::Open(path("f.bin"));
  ASSERT_TRUE(f) << f.error().message;
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, sys::FileKind::File);
  EXPECT_EQ(st->size, 10u);
  char buf[16];
  auto n = f->ReadAt(buf, 4, 3);
  ASSERT_TRUE(n);
  // Four bytes from offset 3 of "0123456789".
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Offset 10 is the file's size: reading there succeeds with 0 bytes instead of failing.
  auto end = f->ReadAt(buf, 4, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(f->Seek(8));
  auto r = f->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  // From position 8 only two bytes are left, so a 16-byte request comes back short; the next read
  // returns 0.
  EXPECT_EQ(std::string(buf, *r), "89");
  auto eof = f->Read(buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
}

TEST_F(FileIOTest, RefusesMissingAndDirectories) {
  auto missing = sys::FileReader::Open(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(sys::IsNotExist(missing.error()));
  auto dir = sys::FileReader::Open(path());
  ASSERT_FALSE(dir);
  // The error is matched by identity, so its text may change without breaking callers.
  EXPECT_TRUE(zum::Is(dir.error(), sys::kErrNotRegular));
}

#ifndef _WIN32
TEST_F(FileIOTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a reader that
  // opened first and checked later would hang.
  auto f = sys::FileReader::Open(path("fifo"));
  ASSERT_FALSE(f);
  EXPECT_TRUE(zum::Is(f.error(), sys::kErrNotRegular));
}

#endif

TEST_F(FileIOTest, LinkToFileIsFollowed) {
  write("t", "abc");
  ASSERT_TRUE(sys::testing::MakeLink(path("t"), path("l")));
  auto f = sys::FileReader::Open(path("l"));
  ASSERT_TRUE(f) << f.error().message;
  // The size is that of the target's three bytes, not of the link.
  EXPECT_EQ(f->Stat()->size, 3u);
}

// Whatever path led to it, the open file tells where it really is (also under Wine, where a
// link to a file made on the Linux side looks like the file itself).
TEST_F(FileIOTest, FinalPathIsWhereTheFileReallyIs) {
  fs::create_directory(root_ / "real");
  write("real/t", "abc");
  ASSERT_TRUE(sys::testing::MakeLink(path("real/t"), path("l")));
  ASSERT_TRUE(sys::testing::MakeLink(path("real"), path("dl")));
  // The expected value is resolved too, because the temporary folder may itself lie behind a link.
  auto want = sys::RealPath(path("real/t"));
  ASSERT_TRUE(want) << want.error().message;
  // Also past the 260 characters of MAX_PATH, where Wine's GetFinalPathNameByHandleW gives up.
  std::string longName(120, 'n');
  ASSERT_TRUE(sys::MakeDirs(path("real/" + longName + "/" + longName)));
  ASSERT_TRUE(sys::WriteFileAtomic(path("real/" + longName + "/" + longName + "/t"), "abc"));
  ASSERT_TRUE(sys::testing::MakeLink(path("real/" + longName + "/" + longName + "/t"), path("ll")));
  auto wantLong = sys::RealPath(path("real/" + longName + "/" + longName + "/t"));
  ASSERT_TRUE(wantLong) << wantLong.error().message;
  // Below the root the path has 5 + 120 + 1 + 120 + 2 = 248 characters, so the root with its
  // separator must add at least 13. This check proves that the limit is really passed.
  EXPECT_GT(wantLong->size(), 260u);
  // The long file is opened directly and through a link with a short path, since a short way in
  // can still lead to a long final path.
  for (std::string via : {"real/" + longName + "/" + longName + "/t", std::string("ll")}) {
    auto f = sys::FileReader::Open(path(via));
    ASSERT_TRUE(f) << via << ": " << f.error().message;
    auto final = f->FinalPath();
    ASSERT_TRUE(final) << via << ": " << final.error().message;
    EXPECT_EQ(*final, *wantLong) << via;
  }
  // Three ways to one file: its own path, a link to the file, and a link to its folder.
  for (std::string via : {"real/t", "l", "dl/t"}) {
    auto f = sys::FileReader::Open(path(via));
    ASSERT_TRUE(f) << via << ": " << f.error().message;
    auto final = f->FinalPath();
    ASSERT_TRUE(final) << via << ": " << final.error().message;
    EXPECT_EQ(*final, *want) << via;
  }
}

}  // namespace
