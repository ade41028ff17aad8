#include "pkg/sys/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "pkg/sys/fileio.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string u8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("zum-sys-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& rel, const std::string& data) {
    std::ofstream(root_ / fs::u8path(rel), std::ios::binary) << data;
  }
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
  EXPECT_EQ((*got)[0].name, "B");
  EXPECT_EQ((*got)[1].name, "a");
  EXPECT_EQ((*got)[2].name, "b.txt");
  EXPECT_EQ((*got)[3].name, "中文.txt");
  EXPECT_EQ((*got)[0].kind, sys::EntryKind::Dir);
  EXPECT_EQ((*got)[2].kind, sys::EntryKind::File);
  EXPECT_EQ((*got)[2].size, 5);
  EXPECT_EQ((*got)[3].size, 2);
  for (auto& e : *got) {
    EXPECT_TRUE(e.hasInfo);
    EXPECT_GT(e.mtimeNs, int64_t{1'500'000'000} * 1'000'000'000);
  }
}

TEST_F(DirTest, EmptyMissingAndFile) {
  auto empty = sys::ReadDir(path());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto missing = sys::ReadDir(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sys::kErrNotExist);
  write("f", "x");
  EXPECT_FALSE(sys::ReadDir(path("f")));
}

#ifndef _WIN32
TEST_F(DirTest, LinksAreReportedNotFollowed) {
  fs::create_directory(root_ / "real");
  write("real/inner", "x");
  fs::create_directory_symlink(root_ / "real", root_ / "ln");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  auto got = sys::ReadDir(path());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "dangling");
  EXPECT_EQ((*got)[0].kind, sys::EntryKind::Link);
  EXPECT_EQ((*got)[1].name, "ln");
  EXPECT_EQ((*got)[1].kind, sys::EntryKind::Link);
}
#endif

using FileIOTest = TempDir;

TEST_F(FileIOTest, ReadsAtOffsetsAndStats) {
  write("f.bin", "0123456789");
  auto f = sys::FileReader::Open(path("f.bin"));
  ASSERT_TRUE(f) << f.error().message;
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, sys::EntryKind::File);
  EXPECT_EQ(st->size, 10);
  char buf[16];
  auto n = f->ReadAt(buf, 4, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "3456");
  auto end = f->ReadAt(buf, 4, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(f->Seek(8));
  auto r = f->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "89");
  auto eof = f->Read(buf, sizeof buf);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);
}

TEST_F(FileIOTest, RefusesMissingAndDirectories) {
  auto missing = sys::FileReader::Open(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, sys::kErrNotExist);
  auto dir = sys::FileReader::Open(path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, sys::kErrNotRegular);
  auto st = sys::StatFollow(path());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, sys::EntryKind::Dir);
  EXPECT_EQ(sys::StatFollow(path("nope")).error().kind, sys::kErrNotExist);
}

#ifndef _WIN32
TEST_F(FileIOTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto f = sys::FileReader::Open(path("fifo"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, sys::kErrNotRegular);
  auto st = sys::StatFollow(path("fifo"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, sys::EntryKind::Other);
}

TEST_F(FileIOTest, LinkToFileIsFollowed) {
  write("t", "abc");
  fs::create_symlink(root_ / "t", root_ / "l");
  auto f = sys::FileReader::Open(path("l"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stat()->size, 3);
}
#endif

}  // namespace
