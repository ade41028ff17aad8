#include <gtest/gtest.h>

#include "pkg/relay/mp4.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

using sys::testing::ScratchDir;

std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string be64(uint64_t v) { return be32(uint32_t(v >> 32)) + be32(uint32_t(v)); }
// A box with a 32-bit size that counts the header, and body bytes.
std::string box(const std::string& type, size_t body) { return be32(uint32_t(8 + body)) + type + std::string(body, 'x'); }
std::string header(uint32_t size, const std::string& type) { return be32(size) + type; }
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kNoFtyp = "不是 mp4（缺 ftyp 原子）";
const std::string kNoMoov = "mp4 没收尾（缺 moov 原子——采集/ffmpeg 没走完收尾，是截断文件）";

TEST(RecordingCheck, TopLevelBoxesDecideTheVerdict) {
  ScratchDir tmp;
  const struct {
    const char* name;
    std::string content;
    bool complete;
    std::string reason;
  } cases[] = {
      {"eight zero bytes end the scan at once", std::string(8, '\0'), false, kNoFtyp},
      {"ftyp then a moov with a 64-bit size", box("ftyp", 16) + header(1, "moov") + be64(16), true, ""},
      {"ftyp of size 5", header(5, "ftyp") + std::string(16, 'x'), false, "读不出 mp4 原子表：原子 \"ftyp\" 长度非法（5）"},
      {"mdat running past the end", box("ftyp", 16) + header(1000, "mdat") + "abc", false, kNoMoov},
      {"moov after 4095 other boxes is seen", box("ftyp", 0) + repeat(box("free", 0), 4094) + box("moov", 0), true, ""},
      {"moov after 4096 other boxes is not", box("ftyp", 0) + repeat(box("free", 0), 4095) + box("moov", 0), false,
       kNoMoov},
      {"a box of size 0 runs to the end", box("ftyp", 8) + header(0, "mdat") + box("moov", 0), false, kNoMoov},
      {"a 64-bit size of 2^63-1 after a box", box("ftyp", 8) + header(1, "mdat") + be64(0x7fffffffffffffffULL) +
                                                  box("moov", 0), false, kNoMoov},
      {"a negative 64-bit size", box("ftyp", 8) + header(1, "mdat") + be64(0xfffffffffffffff0ULL), false,
       "读不出 mp4 原子表：原子 \"mdat\" 长度非法（-16）"},
      {"a type that needs escapes", box("ftyp", 0) + header(3, std::string("a\"\x01\xff", 4)), false,
       "读不出 mp4 原子表：原子 \"a\\\"\\x01\\xff\" 长度非法（3）"},
      {"a 64-bit size cut by the end of the file", box("ftyp", 0) + header(1, "moov") + "abc", false,
       "读不出 mp4 原子表：EOF"},
      {"a header cut by the end of the file", box("ftyp", 0) + box("moov", 0) + "abc", true, ""},
  };
  for (const auto& c : cases) {
    const std::string path = sys::path::Join(tmp.dir, "rec.mp4");
    ASSERT_TRUE(sys::WriteFileAtomic(path, c.content));
    auto v = relay::MP4Complete(path);
    EXPECT_EQ(v.complete, c.complete) << c.name;
    EXPECT_EQ(v.size, int64_t(c.content.size())) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(RecordingCheck, PathsThatHoldNoFileHaveSizeZero) {
  ScratchDir tmp;
  const std::string empty = sys::path::Join(tmp.dir, "empty.mp4");
  ASSERT_TRUE(sys::WriteFileAtomic(empty, ""));
  const struct {
    std::string path, reasonStart;
  } cases[] = {
      {"", "这场共享没要录像（没有录像路径）"},
      {sys::path::Join(tmp.dir, "missing.mp4"), "文件不存在："},
      {tmp.dir, "路径是目录，不是文件"},
      {empty, "文件是空的（0 字节）"},
  };
  for (const auto& c : cases) {
    auto v = relay::MP4Complete(c.path);
    EXPECT_FALSE(v.complete) << c.path;
    EXPECT_EQ(v.size, 0) << c.path;
    EXPECT_TRUE(v.reason.starts_with(c.reasonStart)) << c.path << ": " << v.reason;
  }
}

TEST(RecordingCheck, TheWaitReportsTheLastVerdict) {
  ScratchDir tmp;
  const std::string path = sys::path::Join(tmp.dir, "rec.mp4");
  ASSERT_TRUE(sys::WriteFileAtomic(path, box("ftyp", 8) + box("mdat", 8)));
  EXPECT_EQ(relay::waitRecordArtifact(path, std::chrono::milliseconds(50), std::chrono::milliseconds(10)), std::make_pair(false, int64_t(32)));
  ASSERT_TRUE(sys::WriteFileAtomic(path, box("ftyp", 8) + box("moov", 8)));
  EXPECT_EQ(relay::waitRecordArtifact(path, std::chrono::milliseconds(50), std::chrono::milliseconds(10)), std::make_pair(true, int64_t(32)));
  EXPECT_EQ(relay::waitRecordArtifact("", std::chrono::milliseconds(50), std::chrono::milliseconds(10)), std::make_pair(false, int64_t(0)));
}

}  // namespace
