/*
 * Opens the real save dialog, which holds the test thread until it is closed. A dialogAnswer must
 * therefore be running beforehand: its worker finds the dialog by title and presses a button, and
 * the test joins it before reading what it saw.
 */
#include "cmd/snipwell/win32/savedlg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/snipwell/win32/wintest/testing.h"
#include "pkg/sys/path.h"
#include "pkg/sys/testing.h"

namespace snipwell {
namespace {

// Finds the dialog of this process by its title and answers it with a command; records the
// dialog's owner. Gives up after a generous while, so that a dialog that never came shows.
class dialogAnswer {
 public:
  explicit dialogAnswer(WORD command) : worker_([this, command] { run(command); }) {}
  ~dialogAnswer() { join(); }
  void join() {
    // The check lets the destructor call this again after a test has joined; destroying a thread
    // still joinable would end the process.
    if (worker_.joinable()) worker_.join();
  }
  bool found() const { return found_; }
  HWND owner() const { return owner_; }

 private:
  void run(WORD command) {
    // 600 tries 100 ms apart make the 60 s named in the failure messages.
    for (int i = 0; i < 600 && !found_; ++i) {
      if (HWND dlg = FindWindowW(L"#32770", L"保存截图")) {
        owner_ = GetWindow(dlg, GW_OWNER);
        found_ = true;
        // Posted, not sent, so the worker does not wait while the dialog's thread handles the
        // click.
        PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(command, BN_CLICKED), 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::atomic<bool> found_{false};
  // Not atomic: the worker writes it, so read it only after join().
  HWND owner_ = nullptr;
  // Declared last, so the other members are initialised before the thread starts using them.
  std::thread worker_;
};

TEST(SavePNGDialog, CancelledIsNotChosen) {
  testing::helperWindow owner({100, 100, 300, 300}, L"overlay");
  dialogAnswer answer(IDCANCEL);
  const auto got = savePNGDialog(owner.hwnd(), "C:\\nowhere\\shot.png");
  answer.join();
  ASSERT_TRUE(answer.found()) << "the dialog titled 保存截图 within 60 s";
  EXPECT_EQ(answer.owner(), owner.hwnd());
  EXPECT_FALSE(got);
}

TEST(SavePNGDialog, AcceptedGivesTheProposedPath) {
  sys::testing::ScratchDir tmp{"savedlg"};
  ASSERT_FALSE(tmp.dir.empty());
  const std::string proposed = sys::path::Join(tmp.dir, "截图.png");
  testing::helperWindow owner({100, 100, 300, 300}, L"overlay");
  dialogAnswer answer(IDOK);
  const auto got = savePNGDialog(owner.hwnd(), proposed);
  answer.join();
  ASSERT_TRUE(answer.found()) << "the dialog titled 保存截图 within 60 s";
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, proposed);
}

}  // namespace
}  // namespace snipwell
