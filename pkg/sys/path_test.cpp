/*
 * Rows of inputs and expected results, or single calls, exercise the path helpers for both
 * flavours on whatever platform runs the tests, because the flavour is passed explicitly each
 * time. A loop hands each row to the helper and compares the text it returns; most loops also
 * stream the input into the failure message so that the failing row can be found. The tests share
 * no state, so rows can be added or reordered freely.
 */
#include "pkg/sys/path.h"

#include <gtest/gtest.h>

namespace {

using sys::path::Flavor;
namespace p = sys::path;

// One row for Clean, shared by both flavours' tables. Clean returns a std::string, so the
// comparison with want goes by contents and not by pointer.
struct Case {
  const char* in;
  const char* want;
};

// A ".." cancels the name before it, piles up once a relative path has none left, and is dropped
// at the root. In "abc/def/../../../ghi/jkl/../../../mno" two cancel def and abc, the third stays,
// two more cancel jkl and ghi, the last stays too, which leaves "../../mno". A backslash is an
// ordinary character here, so "a\b" is one name that a single ".." removes.
TEST(PathClean, Posix) {
  const Case cases[] = {
      {"abc", "abc"}, {"abc/def", "abc/def"}, {".", "."}, {"..", ".."}, {"../..", "../.."},
      {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"}, {"", "."}, {"abc/", "abc"},
      {"./", "."}, {"../", ".."}, {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"}, {"//abc", "/abc"},
      {"///abc", "/abc"}, {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/..", "abc"},
      {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"}, {"/../abc", "/abc"}, {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      {"a/../..", ".."}, {"a\\b/../c", "c"}, {"C:\\x", "C:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::Clean(c.in, Flavor::Posix), c.want) << c.in;
}

// The volume is set apart first and ".." cannot climb out of it, so "c:\..\abc" is "c:\abc", while
// the drive-relative "c:..\abc" keeps its "..". Cleaning must also not create a volume that the
// input did not have: "a/../c:" would shrink to the drive "c:", so it is expected as ".\c:".
TEST(PathClean, Windows) {
  const Case cases[] = {
      {"abc/def", "abc\\def"}, {"a/../..", ".."}, {"", "."}, {"c:", "c:."}, {"c:\\", "c:\\"}, {"c:\\abc", "c:\\abc"},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"}, {"c:\\abc\\def\\..\\..", "c:\\"}, {"c:\\..\\abc", "c:\\abc"},
      {"c:..\\abc", "c:..\\abc"}, {"c:\\b:\\..\\..\\..\\d", "c:\\d"}, {"\\", "\\"}, {"/", "\\"},
      {"\\\\i\\..\\c$", "\\\\i\\..\\c$"}, {"\\\\host\\share\\foo\\..\\bar", "\\\\host\\share\\bar"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"}, {"\\\\host\\share\\foo\\..\\..\\..\\..\\bar", "\\\\host\\share\\bar"},
      {"\\\\.\\C:\\a\\..\\..\\..\\..\\bar", "\\\\.\\C:\\bar"}, {"\\\\.\\C:\\\\\\\\a", "\\\\.\\C:\\a"},
      {"\\\\a\\b\\..\\c", "\\\\a\\b\\c"}, {"\\\\a\\b", "\\\\a\\b"}, {".\\c:", ".\\c:"}, {".\\c:\\foo", ".\\c:\\foo"},
      {".\\c:foo", ".\\c:foo"}, {"//abc", "\\\\abc"}, {"///abc", "\\\\\\abc"}, {"//abc//", "\\\\abc\\\\"},
      {"\\\\?\\C:\\", "\\\\?\\C:\\"}, {"\\\\?\\C:\\a", "\\\\?\\C:\\a"}, {"a/../c:", ".\\c:"}, {"a\\..\\c:", ".\\c:"},
      {"a/../c:/a", ".\\c:\\a"}, {"a/../../c:", "..\\c:"}, {"foo:bar", "foo:bar"}, {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {"C:/Users/x/../y/", "C:\\Users\\y"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::Clean(c.in, Flavor::Windows), c.want) << c.in;
}

TEST(PathJoin, BothFlavours) {
  struct J {
    // An initializer_list only points at its elements. They live as long as the table because each
    // row is brace-initialised in place, so a row copied out of the test would dangle.
    std::initializer_list<std::string_view> parts;
    const char* want;
  };
  // A later part that starts with a separator does not restart the path: "/a" and "/b" give
  // "/a/b". Empty parts add no separator, but a list of nothing else stays "" and does not become
  // ".".
  const J posix[] = {
      {{"a", "b", "c"}, "a/b/c"}, {{"a", "", "b"}, "a/b"}, {{"", "b"}, "b"}, {{"/", "a"}, "/a"}, {{"/", ""}, "/"},
      {{"a/", "b"}, "a/b"}, {{"a", "../b"}, "b"}, {{"", ""}, ""}, {{"/a", "/b"}, "/a/b"},
  };
  for (const auto& c : posix) EXPECT_EQ(p::Join(c.parts, Flavor::Posix), c.want);
  // No separator goes in after a bare drive, since "C:a" and "C:\a" are different places. Joining
  // must not form a share name by accident either: "\" followed by "\\a\b" gives the rooted
  // "\a\b", not the volume "\\a\b".
  const J win[] = {
      {{"directory", "file"}, "directory\\file"}, {{"C:\\Windows\\", "System32"}, "C:\\Windows\\System32"},
      {{"C:\\Windows\\", ""}, "C:\\Windows"}, {{"C:\\", "Windows"}, "C:\\Windows"}, {{"C:", "a"}, "C:a"},
      {{"C:", "a\\b"}, "C:a\\b"}, {{"C:", "a", "b"}, "C:a\\b"}, {{"C:", "", "b"}, "C:b"}, {{"C:", ""}, "C:."},
      {{"C:", "\\a"}, "C:\\a"}, {{"C.", "a"}, "C.\\a"}, {{"\\\\host\\share", "foo"}, "\\\\host\\share\\foo"},
      {{"//host/share", "foo/bar"}, "\\\\host\\share\\foo\\bar"}, {{"\\"}, "\\"}, {{"\\", "a"}, "\\a"},
      {{"\\\\", "a"}, "\\\\a"}, {{"\\", "\\\\a\\b", "c"}, "\\a\\b\\c"}, {{"\\\\a\\", "b", "c"}, "\\\\a\\b\\c"},
      {{"//", "a"}, "\\\\a"}, {{"Z:\\tmp", "../x"}, "Z:\\x"},
  };
  for (const auto& c : win) EXPECT_EQ(p::Join(c.parts, Flavor::Windows), c.want);
}

TEST(PathDirBase, BothFlavours) {
  struct D {
    const char* in;
    const char* dir;
    const char* base;
  };
  // A trailing separator makes the two helpers overlap. For "x/" Dir takes everything up to the
  // separator and cleans it to "x", while Base strips the separator first and also gives "x", so
  // joining both results does not restore such a path.
  const D posix[] = {
      {"", ".", "."}, {".", ".", "."}, {"/.", "/", "."}, {"/", "/", "/"}, {"////", "/", "/"}, {"/foo", "/", "foo"},
      {"x/", "x", "x"}, {"abc", ".", "abc"}, {"abc/def", "abc", "def"}, {"a/b/.x", "a/b", ".x"},
      {"a\\b", ".", "a\\b"},
  };
  for (const auto& c : posix) {
    EXPECT_EQ(p::Dir(c.in, Flavor::Posix), c.dir) << c.in;
    EXPECT_EQ(p::Base(c.in, Flavor::Posix), c.base) << c.in;
  }
  // With only a volume or its root, Base has no name to give and returns the separator. Dir keeps
  // the separator after a share when the last element sits directly in its root, so
  // "\\host\share\a" gives "\\host\share\".
  const D win[] = {
      {"c:\\", "c:\\", "\\"}, {"c:.", "c:.", "."}, {"c:\\a\\b", "c:\\a", "b"}, {"c:a\\b", "c:a", "b"},
      {"c:a\\b\\c", "c:a\\b", "c"}, {"\\\\host\\share", "\\\\host\\share", "\\"},
      {"\\\\host\\share\\", "\\\\host\\share\\", "\\"}, {"\\\\host\\share\\a", "\\\\host\\share\\", "a"},
      {"\\\\host\\share\\a\\b", "\\\\host\\share\\a", "b"}, {"C:/x/y/", "C:\\x\\y", "y"},
  };
  for (const auto& c : win) {
    EXPECT_EQ(p::Dir(c.in, Flavor::Windows), c.dir) << c.in;
    EXPECT_EQ(p::Base(c.in, Flavor::Windows), c.base) << c.in;
  }
}

TEST(PathIsAbsVolume, BothFlavours) {
  struct A {
    const char* in;
    bool abs;
    const char* vol;
  };
  const A posix[] = {{"", false, ""}, {"/", true, ""}, {"/usr/bin/gcc", true, ""}, {"..", false, ""},
                     {"lala", false, ""}, {"C:\\x", false, ""}, {"//host/share", true, ""}};
  for (const auto& c : posix) {
    EXPECT_EQ(p::IsAbs(c.in, Flavor::Posix), c.abs) << c.in;
    EXPECT_EQ(p::VolumeName(c.in, Flavor::Posix), c.vol) << c.in;
  }
  // A Windows path needs both a volume and a root to be absolute: "\Windows" lacks the drive and
  // "c:a\b" lacks the root. A share counts as absolute even without a trailing separator. The
  // volume comes back as it was written, so "//host/share/foo/bar" keeps its forward slashes.
  const A win[] = {
      {"C:\\", true, "C:"}, {"c\\", false, ""}, {"c::", false, "c:"}, {"c:", false, "c:"}, {"/", false, ""},
      {"\\", false, ""}, {"\\Windows", false, ""}, {"c:a\\b", false, "c:"}, {"c:\\a\\b", true, "c:"},
      {"c:/a/b", true, "c:"}, {"\\\\host\\share", true, "\\\\host\\share"}, {"\\\\host\\share\\", true, "\\\\host\\share"},
      {"//host/share/foo/bar", true, "//host/share"}, {"\\\\?\\c:\\foo", true, "\\\\?\\c:"},
      {"\\\\.\\UNC\\host\\share\\foo", true, "\\\\.\\UNC\\host\\share"}, {"\\\\\\host\\", true, "\\\\\\host"},
  };
  for (const auto& c : win) {
    EXPECT_EQ(p::IsAbs(c.in, Flavor::Windows), c.abs) << c.in;
    EXPECT_EQ(p::VolumeName(c.in, Flavor::Windows), c.vol) << c.in;
  }
}

TEST(PathSplit, BothFlavours) {
  using V = std::vector<std::string>;
  // The extra parentheses keep the preprocessor from taking the commas inside the braces as
  // separators of macro arguments.
  EXPECT_EQ(p::Split("/a//b/", Flavor::Posix), (V{"a", "b"}));
  EXPECT_EQ(p::Split("a/./../b", Flavor::Posix), (V{"a", ".", "..", "b"}));
  EXPECT_EQ(p::Split("a\\b", Flavor::Posix), (V{"a\\b"}));
  EXPECT_EQ(p::Split("/", Flavor::Posix), V{});
  EXPECT_EQ(p::Split("C:\\a/b\\", Flavor::Windows), (V{"a", "b"}));
  EXPECT_EQ(p::Split("\\\\host\\share\\x", Flavor::Windows), (V{"x"}));
}

TEST(PathRel, BothFlavours) {
  struct R {
    const char* base;
    const char* target;
    const char* want;  // nullptr: no relative path
  };
  // Both paths are cleaned before they are compared, so "a/b/../c" counts as "a/c" and reaches
  // "a/b" by "../b". Whole names must match: "ab/cd" and "ab/cde" share only "ab", which gives
  // "../cde". From ".." to "a" there is no answer, because the name of the directory to go back
  // down into cannot be known from the text.
  const R posix[] = {
      {"a/b", "a/b", "."}, {"a/b/.", "a/b", "."}, {"./a/b", "a/b", "."}, {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"}, {"a/b", "a/b/c/d", "c/d"}, {"a/b", "a/b/../c", "../c"}, {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"}, {"a/b", "c/d", "../../c/d"}, {"a/b/c/d", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"}, {"/a/b", "/a/b", "."}, {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/c/d", "../../c/d"}, {"/../../a/b", "/../../a/b/c/d", "c/d"}, {".", "a/b", "a/b"},
      {".", "..", ".."}, {"/", "/a", "a"}, {"/S", "/Shared/x", "../Shared/x"}, {"/a/B", "/a/b", "../b"},
      {"..", ".", nullptr}, {"..", "a", nullptr}, {"../..", "..", nullptr}, {"a", "/a", nullptr},
      {"/a", "a", nullptr},
  };
  for (const auto& c : posix) {
    auto r = p::Rel(c.base, c.target, Flavor::Posix);
    if (c.want) {
      // The assertion leaves the test on failure, so the dereference below is reached only when
      // there is a value.
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    } else {
      // The streamed message is evaluated only when the expectation fails, which is when r does
      // hold a value to print.
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.target << " gave " << *r;
    }
  }
  // Volumes and names match without regard to case, beyond ASCII too, as the accented row shows. A
  // path without a volume does not match one that has a drive, so "\S\x" cannot be reached from
  // "C:\S".
  const R win[] = {
      {"C:a\\b\\c", "C:a/b/d", "..\\d"}, {"C:\\", "D:\\", nullptr}, {"C:", "D:", nullptr},
      {"C:\\Projects", "c:\\projects\\src", "src"}, {"C:\\Projects", "c:\\projects", "."},
      {"C:\\Projects\\a\\..", "c:\\projects", "."}, {"\\\\host\\share", "\\\\host\\share\\file.txt", "file.txt"},
      {"C:\\S", "C:\\S\\sub\\new.txt", "sub\\new.txt"}, {"C:\\S", "C:\\x", "..\\x"}, {"C:\\S", "C:\\Sx", "..\\Sx"},
      {"C:\\S", "D:\\S\\x", nullptr}, {"\\\\host\\share", "\\\\other\\share\\x", nullptr},
      {"C:\\Données", "c:\\DONNÉES\\a", "a"}, {"C:\\S", "\\S\\x", nullptr},
  };
  for (const auto& c : win) {
    auto r = p::Rel(c.base, c.target, Flavor::Windows);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.base << " " << c.target << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    } else {
      EXPECT_FALSE(r.has_value()) << c.base << " " << c.target << " gave " << *r;
    }
  }
}

TEST(PathSlashes, BothFlavours) {
  EXPECT_EQ(p::ToSlash("a\\b/c", Flavor::Windows), "a/b/c");
  EXPECT_EQ(p::FromSlash("a\\b/c", Flavor::Windows), "a\\b\\c");
  // For POSIX a backslash may be part of a file name, so converting it in either direction would
  // name another file.
  EXPECT_EQ(p::ToSlash("a\\b/c", Flavor::Posix), "a\\b/c");
  EXPECT_EQ(p::FromSlash("a\\b/c", Flavor::Posix), "a\\b/c");
  EXPECT_TRUE(p::SameName("ÄbC", "äBc", Flavor::Windows));
  EXPECT_FALSE(p::SameName("ÄbC", "äBc", Flavor::Posix));
  // A name that is merely a prefix of the other is not equal to it.
  EXPECT_FALSE(p::SameName("ab", "abc", Flavor::Windows));
}

}  // namespace
