/*
 * Checks the confinement of paths in two ways: the text-only comparison runs on fixed tables for
 * both path flavours, so it needs no disk, and the resolving function runs against a real scratch
 * tree. That tree holds a root S, a sibling Sx whose name starts like the root's, and a folder
 * outside it; tests add the links they need. Error messages are compared whole, so the path named
 * in a refusal is checked along with the refusal.
 */
#include "pkg/fence/fence.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace {

namespace p = sys::path;
using sys::path::Flavor;

TEST(Within, ComparesWholeElementsInBothFlavours) {
  struct Case {
    const char* root;
    const char* path;
    bool in;
  };
  // Going back up is followed in the text: /S/../x means /x and is out, while /S/..a stays in
  // because ..a is an ordinary name that only begins with dots.
  const Case posix[] = {
      {"/S", "/S", true},        {"/S", "/S/a/b", true},   {"/S", "/Sx", false},     {"/S", "/S/../x", false},
      {"/S", "/x", false},       {"/S", "/s/a", false},    {"/S", "/S/..a", true},   {"/", "/anything", true},
      {"/S/a", "/S", false},     {"/S", "S/a", false},
  };
  for (const auto& c : posix) EXPECT_EQ(fence::Within(c.root, c.path, Flavor::Posix), c.in) << c.root << " " << c.path;
  const Case win[] = {
      {"C:\\S", "C:\\S\\sub\\new.txt", true}, {"C:\\S", "c:\\s\\SUB", true},  {"C:\\S", "C:\\Sx", false},
      {"C:\\S", "C:\\x", false},              {"C:\\S", "D:\\S\\x", false},   {"C:\\S", "C:/S/a", true},
      {"C:\\", "C:\\x", true},                {"C:\\S", "\\\\h\\s\\x", false}, {"\\\\h\\s", "\\\\H\\S\\x", true},
      {"C:\\S", "C:\\S\\..a", true},
  };
  for (const auto& c : win) EXPECT_EQ(fence::Within(c.root, c.path, Flavor::Windows), c.in) << c.root << " " << c.path;
}

class Resolve : public ::testing::Test {
 protected:
  sys::testing::ScratchDir tmp{"zumfence"};
  std::string root, outside;
  void SetUp() override {
    ASSERT_FALSE(tmp.dir.empty());
    root = at("S");
    outside = at("outside");
    ASSERT_TRUE(sys::MakeDirs(p::Join(root, "sub")));
    ASSERT_TRUE(sys::MakeDirs(at("Sx")));
    ASSERT_TRUE(sys::MakeDirs(outside));
    ASSERT_TRUE(sys::WriteFileAtomic(p::Join(outside, "secret"), "x"));
  }
  std::string at(std::string_view rel) { return p::Join(tmp.dir, rel); }
  std::string in(std::string_view rel) { return p::Join(root, rel); }
  std::string outOfBounds(const std::string& target) {
    return "路径越界：" + target + " 不在共享目录 " + root + " 内";
  }
};

TEST_F(Resolve, InsideTheRoot) {
  // Expected paths are joined as text while results have their links resolved, so the two agree
  // only if the scratch folder's own path holds no link. The empty path and the dot both mean the
  // root itself.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"sub/new.txt", in("sub/new.txt")},  // existing folder, missing file
      {"a/b/c", in("a/b/c")},              // nothing of the tail exists
      {"", root},
      {".", root},
      {"sub/../sub/x", in("sub/x")},
      {in("sub"), in("sub")},  // absolute inside
      {"..a", in("..a")},
  };
  for (const auto& c : cases) {
    auto r = fence::ResolvePathLoose(root, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.path;
  }
}

TEST_F(Resolve, OutsideTheRoot) {
  // The target is what the message must name: the path joined to the root and cleaned, as in
  // S/sub/../../outside/secret giving outside/secret beside S.
  struct Case {
    std::string path, target;
  } cases[] = {
      {"..", tmp.dir},
      {"../x", at("x")},
      {"sub/../../outside/secret", at("outside/secret")},
      {"../Sx/f", at("Sx/f")},  // a sibling whose name starts like the root's
      {at("outside"), at("outside")},
  };
  for (const auto& c : cases) {
    auto r = fence::ResolvePathLoose(root, c.path);
    ASSERT_FALSE(r) << c.path << " gave " << *r;
    EXPECT_EQ(r.error().message, outOfBounds(c.target)) << c.path;
  }
}

TEST_F(Resolve, LinksCountWhereTheyPoint) {
  ASSERT_TRUE(sys::testing::MakeLink(outside, in("out")));
  ASSERT_TRUE(sys::testing::MakeLink(in("sub"), in("inner")));
  for (std::string path : {"out", "out/secret", "out/missing/deeper.txt"}) {
    auto r = fence::ResolvePathLoose(root, path);
    ASSERT_FALSE(r) << path << " gave " << *r;
    // The refusal names the path as it was asked for, below the root, not the place the link leads
    // to.
    EXPECT_EQ(r.error().message, outOfBounds(in(path))) << path;
  }
  // A path elsewhere that leads into the root through a link is not followed.
  ASSERT_TRUE(sys::testing::MakeLink(root, at("alias")));
  for (std::string path : {at("alias"), at("alias/sub/x")}) {
    auto r = fence::ResolvePathLoose(root, path);
    ASSERT_FALSE(r) << path << " gave " << *r;
    EXPECT_EQ(r.error().message, outOfBounds(path)) << path;
  }
  auto r = fence::ResolvePathLoose(root, "inner/new.txt");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, in("sub/new.txt"));

  // A root that is itself a link is taken where it points.
  std::string linkRoot = at("L");
  ASSERT_TRUE(sys::testing::MakeLink(root, linkRoot));
  r = fence::ResolvePathLoose(linkRoot, "sub/x");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, in("sub/x"));
  r = fence::ResolvePathLoose(linkRoot, "../outside");
  ASSERT_FALSE(r);
  // The message names the root as the caller gave it, L, and not S where it points, so outOfBounds
  // does not fit here.
  EXPECT_EQ(r.error().message, "路径越界：" + at("outside") + " 不在共享目录 " + linkRoot + " 内");
}

TEST_F(Resolve, DanglingLinksAreRefused) {
  if (sys::testing::UnderWine()) GTEST_SKIP() << "Wine does not show dangling links";
  // What would be made through the link lies outside the root.
  ASSERT_TRUE(sys::testing::MakeLink(p::Join(outside, "new"), in("dangling")));
  for (std::string path : {"dangling", "dangling/x"}) {
    auto r = fence::ResolvePathLoose(root, path);
    ASSERT_FALSE(r) << path << " gave " << *r;
    EXPECT_EQ(r.error().message, "无法解析路径: " + in(path));
  }
}

#ifdef _WIN32
TEST_F(Resolve, OtherDrivesAndLetterCase) {
  std::string vol(p::VolumeName(root));
  // Picks a drive other than the scratch folder's. Whether it exists does not matter, as a path
  // outside the root by its text is refused before anything is looked up.
  std::string other = vol == "Z:" ? "C:\\" : "Z:\\";
  auto r = fence::ResolvePathLoose(root, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, outOfBounds(other));
  // Servers and devices are refused by their names, without being opened.
  for (std::string path : {"\\\\127.0.0.1\\s\\x", "\\\\.\\pipe\\x", "\\\\?\\C:\\x", "\\\\.\\COM1"}) {
    auto start = std::chrono::steady_clock::now();
    r = fence::ResolvePathLoose(root, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, outOfBounds(p::Clean(path))) << path;
    // Opening one would wait on the server or the device (or for ever).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << path << " was opened";
  }
  // A missing drive resolves nothing at all.
  r = fence::ResolvePathLoose("Q:\\S", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无法解析路径: Q:\\S\\x");
  // Letter case does not matter on Windows.
  std::string upper = root;
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes, so
  // the cast to unsigned char comes first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = fence::ResolvePathLoose(upper, "sub\\NEW.txt");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(p::SameName(*r, in("sub\\NEW.txt"))) << *r;
}
#endif

}  // namespace
