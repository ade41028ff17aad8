/*
 * Tests starting programs that nobody waits for, and the check of URLs meant for cmd. As a
 * detached program offers no handle or pipe, the first test watches for a file that the helper
 * program writes into its working folder.
 */
#include "pkg/sys/detached.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/shell.h"
#include "pkg/sys/testing.h"

namespace {

using namespace std::chrono_literals;

// A scratch folder for one test. The path stays empty when creation fails, and the destructor then
// removes nothing.
struct TempDir {
  std::string path;
  TempDir() {
    auto d = sys::testing::MakeTempDir("zumdetach");
    if (d) path = *d;
  }
  ~TempDir() {
    if (!path.empty()) (void)sys::testing::RemoveAll(path);
  }
};

TEST(Detached, ProgramRunsInItsWorkingFolderAndOutlivesTheCall) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A relative file name lands in the working folder that was given.
  ASSERT_TRUE(sys::StartDetached({ZUM_PROCFAKE, "tick", "ticks.txt", "100"}, dir.path));
  const std::string file = sys::path::Join(dir.path, "ticks.txt");
  std::string text;
  // Polls every 20 ms for up to 60 s. A failed read just means that the file is not there yet, and
  // waiting for "done" keeps a half-written file from passing.
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
    auto r = sys::ReadFile(file);
    if (r && r->find("done") != std::string::npos) {
      text = *r;
      break;
    }
  }
  EXPECT_NE(text.find("done"), std::string::npos) << "waited 60 s for the detached program to finish " << file;
}

TEST(Detached, StartFailuresAreErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
  } cases[] = {
      {"no program", {}, ""},
      {"missing program", {sys::path::Join(dir.path, "no-such-program.exe")}, ""},
      {"missing working folder", {ZUM_PROCFAKE, "exit", "0"}, sys::path::Join(dir.path, "gone")},
  };
  // A missing program or folder must be reported by the call itself, since nobody looks at the
  // program afterwards.
  for (const auto& c : cases) EXPECT_FALSE(sys::StartDetached(c.argv, c.cwd)) << c.name;
}

// Refused are the characters that cmd treats specially, and blanks. Even the valid escape %41 is
// refused, because cmd uses percent signs for variables.
TEST(Detached, CmdSafeURLRefusesWhatCmdWouldAlter) {
  struct Case {
    std::string url;
    bool safe;
  } cases[] = {
      {"https://example.com/local/app-login?from=app", true},
      {"https://example.com:8443/a-b_c~d/e.f#g", true},
      {"https://example.com/?a=1&b=2", false},
      {"https://example.com/a b", false},
      {"https://example.com/\"x\"", false},
      {"https://example.com/a|b", false},
      {"https://example.com/<a>", false},
      {"https://example.com/a^b", false},
      {"https://example.com/%41", false},
      {"https://example.com/a\tb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sys::CmdSafeURL(c.url), c.safe) << c.url;
}

}  // namespace
