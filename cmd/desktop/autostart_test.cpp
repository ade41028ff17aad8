/*
 * Runs a table of start-up situations through EnsureAutoStartDefault and checks what was written
 * and logged. FakeEntry stands in for the system's entry: its operations change fields in memory
 * and record each write. Every row gets a fresh FakeEntry, so no state passes from one row to the
 * next.
 */
#include "cmd/desktop/autostart.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using desktop::AutoStartOps;
using desktop::EnsureAutoStartDefault;

// The entry as the system would hold it, and what start-up did to it.
struct FakeEntry {
  std::optional<std::string> command;  // nothing: no entry
  bool writeFails = false;
  bool exeFails = false;
  std::vector<std::string> writes, log;

  // The lambdas capture this, so the FakeEntry has to outlive the operations it returns. The
  // remove operation stays empty, and calling it would throw std::bad_function_call; the function
  // under test has no path that calls it.
  AutoStartOps Ops() {
    AutoStartOps ops;
    ops.executablePath = [this]() -> zum::Result<std::string> {
      if (exeFails) return zum::Fail("no executable path");
      return std::string("C:\\New Place\\zum-desktop.exe");
    };
    // A command of only spaces or tabs counts as no entry, which sends the "blank entry" rows down
    // the same path as a first start.
    ops.enabled = [this] { return command && command->find_first_not_of(" \t") != std::string::npos; };
    ops.write = [this](const std::string& exe) -> zum::Status {
      // Recorded before the failure is returned, so an attempted write shows up even when it does
      // not succeed.
      writes.push_back(exe);
      if (writeFails) return zum::Fail("access denied");
      command = "\"" + exe + "\" --autostart";
      return zum::Ok();
    };
    return ops;
  }
};

struct Case {
  const char* name;
  std::optional<std::string> entry;
  bool off = false;
  std::string noAutostart;
  bool writeFails = false, exeFails = false;
  // Whether a write was attempted, not whether it worked: both rows with a failing write expect
  // true.
  bool written;
  std::string log;  // the debug line, empty for none
};

TEST(AutoStartDefault, StartUpWritesOrRewritesTheEntryAsTheUserLeftIt) {
  const std::string exe = "C:\\New Place\\zum-desktop.exe";
  const std::string old = "\"C:\\Old\\zum-desktop.exe\" --autostart";
  const Case cases[] = {
      {"first start", std::nullopt, false, "", false, false, true, "已默认开启开机自启：" + exe},
      {"turned off", std::nullopt, true, "", false, false, false, ""},
      {"moved program", old, false, "", false, false, true, ""},
      {"moved program, turned off", old, true, "", false, false, true, ""},
      {"blank entry", "   ", false, "", false, false, true, "已默认开启开机自启：" + exe},
      {"blank entry, turned off", "   ", true, "", false, false, false, ""},
      {"ZUM_NO_AUTOSTART=1, no entry", std::nullopt, false, "1", false, false, false, ""},
      {"ZUM_NO_AUTOSTART=1, moved program", old, false, "1", false, false, false, ""},
      {"ZUM_NO_AUTOSTART other than 1", std::nullopt, false, " 1", false, false, true, "已默认开启开机自启：" + exe},
      {"no executable path", std::nullopt, false, "", false, true, false, ""},
      {"rewrite fails", old, false, "", true, false, true, "开机自启路径自愈失败：access denied"},
      {"first write fails", std::nullopt, false, "", true, false, true, "默认开启开机自启失败：access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEntry e;
    e.command = c.entry;
    e.writeFails = c.writeFails;
    e.exeFails = c.exeFails;
    // Hands the row's value over untouched, so the " 1" row shows that only an exact "1" switches
    // the default off.
    auto env = [&](const char* k) { return std::string(k) == "ZUM_NO_AUTOSTART" ? c.noAutostart : std::string(); };
    EnsureAutoStartDefault(env, e.Ops(), c.off, [&](const std::string& line) { e.log.push_back(line); });
    // Compares the whole list, so a second write or a wrong path fails the row just as a missing
    // write does.
    EXPECT_EQ(e.writes, c.written ? std::vector<std::string>{exe} : std::vector<std::string>{});
    EXPECT_EQ(e.log, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

}  // namespace
