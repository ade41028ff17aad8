/*
 * Tests the tray without a real one: FakeApp plays the application and two counters play the back
 * end. TrayTest builds a Tray from FakeApp's actions; a test drives it through OnReady, the
 * setters and Choose, then reads the rows through View() and the actions from FakeApp's log.
 * Clicks run in the tray's own tasks, so a test waits for them before it looks at their effects.
 * The last tests cover menu text, icon bytes and the check gate, which gets made-up times so that
 * nothing has to sleep.
 */
#include "cmd/desktop/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <vector>

namespace {

using desktop::ConnState;
using desktop::MenuCheckGate;
using desktop::State;
using desktop::Tray;
using desktop::TrayItem;
using desktop::TrayRow;
using namespace std::chrono_literals;

const std::string kBrand = "Acme 本机连接";

int placeOf(TrayRow r) { return static_cast<int>(r); }

// The application as the tray sees it: what each row's click did, in order.
struct FakeApp {
  // Guards what click tasks touch: the log, the hook and the auto-start fields. Tests set fields
  // without it, but only while no click task is running. state, newer and video are read without
  // it because OnReady runs on the test's own thread.
  std::mutex mu;
  std::vector<std::string> calls;
  bool autoStart = true;
  std::string autoStartError;
  State state;
  std::optional<std::string> newer;
  std::pair<std::string, std::string> video;
  std::function<void()> onAction;  // runs inside every click's action

  // Logs first, then calls the hook with mu released, so a hook that blocks doesn't stop other
  // clicks from logging or Calls() from reading.
  void note(std::string what) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      calls.push_back(std::move(what));
      hook = onAction;
    }
    if (hook) hook();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }

  // The functions hold a pointer to this object, so it must outlive the tray. checkOnMenuOpen
  // stays empty here; the test that needs it sets it.
  desktop::TrayActions Actions() {
    desktop::TrayActions a;
    a.ready = [this] { note("ready"); };
    a.showMainWindow = [this] { note("show-main"); };
    a.disconnect = [this] { note("disconnect"); };
    a.showAbout = [this] { note("about"); };
    a.quit = [this] { note("quit"); };
    a.upgrade = [this] { note("upgrade"); };
    a.autoStartEnabled = [this] {
      std::lock_guard lk(mu);
      return autoStart;
    };
    a.setAutoStart = [this](bool on) -> zum::Status {
      // Called before the lock below, since note takes mu itself. A failing switch is therefore
      // logged too, while autoStart keeps its old value.
      note(on ? "autostart-on" : "autostart-off");
      std::lock_guard lk(mu);
      if (!autoStartError.empty()) return zum::Fail(autoStartError);
      autoStart = on;
      return zum::Ok();
    };
    a.getState = [this] { return state; };
    a.newerVersion = [this] { return newer; };
    a.videoTodo = [this] { return video; };
    a.notify = [this](const std::string& title, const std::string& text) { note("notify " + title + " " + text); };
    return a;
  }
};

struct TrayTest : ::testing::Test {
  FakeApp app;
  // Declared after app so that it is destroyed first: its destructor waits for tasks that still
  // use app.
  std::unique_ptr<Tray> tray;
  // Plain ints are enough, as the callbacks run on the test's thread inside OnReady, Update and
  // QuitOnce.
  int changes = 0, quits = 0;

  // Leaves the tray not ready, for tests of what happens before the rows exist. A second call
  // replaces the tray.
  void Make(const std::string& version = "v2.5.0") {
    tray = std::make_unique<Tray>(app.Actions(), kBrand, version);
    tray->SetBackEnd([this] { ++changes; }, [this] { ++quits; });
  }
  void Ready(const std::string& version = "v2.5.0") {
    Make(version);
    tray->OnReady();
  }
  TrayItem Row(TrayRow r) { return tray->View().rows[static_cast<size_t>(r)]; }
  // Chooses the row and waits until its action has run.
  bool Click(TrayRow r) {
    // True means only that a task was started, so the wait below is needed before a test can check
    // what the action did.
    bool taken = tray->Choose(placeOf(r));
    tray->Wait();
    return taken;
  }
};

// Fills just the three fields that Tray::Update reads.
State state(ConnState status, std::string base, std::string label = {}) {
  State s;
  s.Status = status;
  s.Base = std::move(base);
  s.AccountLabel = std::move(label);
  return s;
}

TEST_F(TrayTest, ReadyBuildsTheRowsInMenuOrder) {
  Ready();
  struct Want {
    TrayRow row;
    const char* title;
    const char* tooltip;
    bool shown, enabled;
  };
  // The position in this table must equal the row's value. Video and Upgrade are enabled but
  // hidden, which is enough for Choose to refuse them. Their texts are the ones from OnReady, as
  // FakeApp has no to-do and no newer version yet.
  const Want want[] = {
      {TrayRow::Status, "● 未连接", "当前通道状态；点击打开主窗口", true, false},
      {TrayRow::Account, "账号：—", "当前登录的平台账号（姓名优先）；换账号后会跟着变", false, false},
      {TrayRow::Video, "共享录像：…", "共享录像没能上传/挂会时的待办；点一下打开主窗口", false, true},
      {TrayRow::Open, "打开主窗口", "显示主窗口（有微信聊天记录待处理时视同点了「完成」）", true, true},
      {TrayRow::AutoStart, "开机自动启动", "开机/登录后在后台自动启动（不弹窗）", true, true},
      {TrayRow::Disconnect, "断开连接", "断开本机通道", true, true},
      {TrayRow::Upgrade, "升级", "下载并安装新版本", false, true},
      {TrayRow::About, "关于 Acme 本机连接", "Acme 本机连接（v2.5.0）", true, true},
      {TrayRow::Quit, "退出", "退出 Acme 本机连接", true, true},
  };
  ASSERT_EQ(std::size(want), size_t(desktop::kTrayRows));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].title);
    ASSERT_EQ(placeOf(want[i].row), int(i));
    TrayItem got = Row(want[i].row);
    EXPECT_EQ(got.title, want[i].title);
    EXPECT_EQ(got.tooltip, want[i].tooltip);
    EXPECT_EQ(got.shown, want[i].shown);
    EXPECT_EQ(got.enabled, want[i].enabled);
  }
  EXPECT_TRUE(Row(TrayRow::AutoStart).checkable);
  EXPECT_TRUE(Row(TrayRow::AutoStart).checked) << "the mark follows the entry";
  EXPECT_EQ(tray->View().tip, kBrand);
  EXPECT_FALSE(tray->View().connected);
  EXPECT_EQ(app.Calls().front(), "ready") << "the ready flag comes before anything else";
  // A lower bound, because OnReady tells the back end twice here: once through Update and once at
  // its end.
  EXPECT_GE(changes, 1) << "the back end was told to show the icon";
}

TEST_F(TrayTest, VersionShowsExactlyOneV) {
  for (const char* version : {"2.5.0", "v2.5.0"}) {
    SCOPED_TRACE(version);
    // Set before Ready, because OnReady asks for the newer version while it runs. It carries no v,
    // so the one in the expected tooltip comes from the text.
    app.newer = "2.6.0";
    Ready(version);
    EXPECT_EQ(Row(TrayRow::About).tooltip, "Acme 本机连接（v2.5.0）");
    EXPECT_EQ(Row(TrayRow::Upgrade).tooltip, "下载并安装 v2.6.0（当前 v2.5.0）");
  }
}

TEST_F(TrayTest, StateRewritesStatusAccountAndIcon) {
  // All cases run on one tray in this order, so each also shows that nothing is left over from the
  // one before: the account shown for Alice must be hidden again in the next case. Labels are
  // trimmed, so Bob loses his blanks and a label of blanks alone hides the row.
  const struct {
    const char* name;
    State s;
    const char* status;
    bool enabled, connectedIcon;
    const char* account;  // nullptr: hidden
  } cases[] = {
      {"connected", state(ConnState::Connected, "plat.example", "Alice（alice）"), "● 已连接 · plat.example", true, true,
       "账号：Alice（alice）"},
      {"connected without a host", state(ConnState::Connected, ""), "● 未连接", false, true, nullptr},
      {"connecting", state(ConnState::Connecting, "plat.example"), "● 连接中…", false, false, nullptr},
      {"disconnected", state(ConnState::Disconnected, "plat.example", "  Bob \t"), "● 未连接", false, false, "账号：Bob"},
      {"confirm", state(ConnState::Confirm, "new.example"), "● 未连接", false, false, nullptr},
      {"kicked", state(ConnState::Kicked, "plat.example"), "● 未连接", false, false, nullptr},
      {"error", state(ConnState::Error, "plat.example", "   "), "● 未连接", false, false, nullptr},
  };
  Ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray->Update(c.s);
    EXPECT_EQ(Row(TrayRow::Status).title, c.status);
    EXPECT_EQ(Row(TrayRow::Status).enabled, c.enabled);
    EXPECT_EQ(tray->View().connected, c.connectedIcon);
    EXPECT_EQ(Row(TrayRow::Account).shown, c.account != nullptr);
    // A hidden row keeps its last title, so the title means something only while the row is shown.
    if (c.account) {
      EXPECT_EQ(Row(TrayRow::Account).title, c.account);
    }
    EXPECT_FALSE(Row(TrayRow::Account).enabled);
  }
}

// Changes that come before the rows exist are skipped; the ready handler applies the latest itself.
TEST_F(TrayTest, ReadyAppliesWhatCameBefore) {
  Make();
  tray->Update(state(ConnState::Connected, "early.example"));
  tray->UpdateAvailable("9.9.9");
  tray->VideoTodo("共享录像：1 个待办", "tip");
  EXPECT_FALSE(tray->View().ready);
  // While the rows are missing, Update returns before it reaches its notice to the back end.
  EXPECT_EQ(changes, 0);
  // These values differ from the early ones, so early.example or 9.9.9 in a row below would mean
  // that a dropped call had been kept.
  app.state = state(ConnState::Connected, "plat.example", "Alice");
  app.newer = "2.6.0";
  app.video = {"共享录像：2 个没能上传", "待办"};
  tray->OnReady();
  EXPECT_EQ(Row(TrayRow::Status).title, "● 已连接 · plat.example");
  EXPECT_EQ(Row(TrayRow::Account).title, "账号：Alice");
  EXPECT_TRUE(tray->View().connected);
  EXPECT_TRUE(Row(TrayRow::Upgrade).shown);
  EXPECT_EQ(Row(TrayRow::Upgrade).title, "⬆ 升级到 v2.6.0");
  EXPECT_TRUE(Row(TrayRow::Video).shown);
  EXPECT_EQ(Row(TrayRow::Video).title, "共享录像：2 个没能上传");
  EXPECT_EQ(Row(TrayRow::Video).tooltip, "待办");
}

TEST_F(TrayTest, UpgradeAndVideoRows) {
  Ready();
  tray->UpgradeStatus("升级失败：校验和不符");
  EXPECT_TRUE(Row(TrayRow::Upgrade).shown);
  EXPECT_EQ(Row(TrayRow::Upgrade).title, "升级失败：校验和不符");
  // Both calls write the title of the same row and the later one wins, so a known update replaces
  // the failure text.
  tray->UpdateAvailable("2.6.0");
  EXPECT_EQ(Row(TrayRow::Upgrade).title, "⬆ 升级到 v2.6.0");
  tray->VideoTodo("共享录像：1 个待办", "tip");
  EXPECT_TRUE(Row(TrayRow::Video).shown);
  tray->VideoTodo("", "");
  EXPECT_FALSE(Row(TrayRow::Video).shown);
  EXPECT_EQ(Row(TrayRow::Video).title, "共享录像：1 个待办") << "a hidden row keeps its last text";
}

TEST_F(TrayTest, EachRowDoesItsOwnThing) {
  Ready();
  // After a bare Ready, Status is disabled and Video and Upgrade are hidden. These three calls
  // make them clickable. Account can't be clicked at all, and AutoStart has its own test, so
  // neither is in the table.
  tray->Update(state(ConnState::Connected, "plat.example"));
  tray->UpdateAvailable("2.6.0");
  tray->VideoTodo("共享录像：1 个待办", "tip");
  const struct {
    TrayRow row;
    const char* call;
  } cases[] = {
      {TrayRow::Status, "show-main"}, {TrayRow::Video, "show-main"},  {TrayRow::Open, "show-main"},
      {TrayRow::Disconnect, "disconnect"}, {TrayRow::Upgrade, "upgrade"}, {TrayRow::About, "about"},
      {TrayRow::Quit, "quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    size_t before = app.Calls().size();
    EXPECT_TRUE(Click(c.row));
    auto calls = app.Calls();
    // Exactly one new entry: the row did its own action and no second one.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
  }
}

TEST_F(TrayTest, HiddenOrDisabledRowsAndUnknownPlacesDoNothing) {
  Make();
  // A default TrayItem is shown and enabled, so here it is the view's ready flag alone that makes
  // Choose refuse.
  EXPECT_FALSE(Click(TrayRow::Open)) << "before the tray is ready";
  tray->OnReady();
  // Brings both reasons for a refusal together: Status and Account are shown but disabled, Video
  // and Upgrade are hidden.
  tray->Update(state(ConnState::Connecting, "plat.example", "Alice"));
  for (TrayRow r : {TrayRow::Status, TrayRow::Account, TrayRow::Video, TrayRow::Upgrade}) EXPECT_FALSE(Click(r));
  EXPECT_FALSE(tray->Choose(-1));
  // The row count, 9, is the first place past the end, as the last row has place 8.
  EXPECT_FALSE(tray->Choose(desktop::kTrayRows));
  EXPECT_EQ(app.Calls(), (std::vector<std::string>{"ready"}));
}

TEST_F(TrayTest, AutoStartRowSwitchesAndShowsTheRealState) {
  Ready();
  ASSERT_TRUE(Row(TrayRow::AutoStart).checked);
  // The mark starts checked, so the first click asks for off and the second for on, which is the
  // order expected in the log.
  Click(TrayRow::AutoStart);
  EXPECT_FALSE(Row(TrayRow::AutoStart).checked);
  Click(TrayRow::AutoStart);
  EXPECT_TRUE(Row(TrayRow::AutoStart).checked);
  EXPECT_EQ(app.Calls(), (std::vector<std::string>{"ready", "autostart-off", "autostart-on"}));

  // A failed switch: the mark shows the entry as it is and the user is told why.
  app.autoStartError = "拒绝访问。";
  // The entry is on, so this click asks for off and fails. Reading the entry back gives on, and
  // the mark stays checked. The log gets the attempt first and the notice after it, so the notice
  // is the last call.
  Click(TrayRow::AutoStart);
  EXPECT_TRUE(Row(TrayRow::AutoStart).checked);
  EXPECT_EQ(app.Calls().back(), "notify Acme 本机连接 设置开机自动启动失败：拒绝访问。");
}

// A click on a row whose previous click is still being handled is dropped; the upgrade row starts
// a task per click.
TEST_F(TrayTest, ClicksOfABusyRowAreDropped) {
  Ready();
  tray->UpdateAvailable("2.6.0");
  std::mutex mu;
  // Serves both directions: actions announce that they are inside, and the test announces the
  // release. That is why notify_all is used.
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  // Holds each action until the test sets release, which keeps its row busy for as long as needed.
  // The 60 s limits turn a hang into a failure.
  app.onAction = [&] {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return release; })) << "the test never released the action";
  };
  auto waitInside = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return inside >= n; });
  };
  EXPECT_TRUE(tray->Choose(placeOf(TrayRow::Open)));
  ASSERT_TRUE(waitInside(1)) << "the open row's action never started";
  EXPECT_FALSE(tray->Choose(placeOf(TrayRow::Open)));
  EXPECT_TRUE(tray->Choose(placeOf(TrayRow::About))) << "another row is not busy";
  EXPECT_TRUE(tray->Choose(placeOf(TrayRow::Upgrade)));
  EXPECT_TRUE(tray->Choose(placeOf(TrayRow::Upgrade)));
  // Four are inside: one Open, one About and two Upgrades. The dropped second Open never gets as
  // far as the hook. All four are held at the same time, so they must be running in parallel.
  ASSERT_TRUE(waitInside(4)) << "two upgrades and the about box did not run side by side";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  tray->Wait();
  // The hook refers to locals of this test, while app lives on after it. It is cleared after Wait,
  // when no task can still be reading it.
  app.onAction = nullptr;
  EXPECT_TRUE(Click(TrayRow::Open)) << "the row is free again once its click was handled";
  auto calls = app.Calls();
  // The first click and the one after the release; the dropped click leaves no entry.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show-main"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "upgrade"), 2);
}

TEST_F(TrayTest, QuitRemovesTheIconOnce) {
  Ready();
  tray->QuitOnce();
  tray->QuitOnce();
  EXPECT_EQ(quits, 1);
}

TEST_F(TrayTest, MenuOpeningAsksForTheCheck) {
  auto a = app.Actions();
  int checks = 0;
  a.checkOnMenuOpen = [&] { ++checks; };
  // Needs a tray of its own because the actions are handed over in the constructor. MenuOpened
  // works before OnReady and calls the function directly, so there is nothing to wait for.
  Tray t(a, kBrand, "1.0");
  t.MenuOpened();
  EXPECT_EQ(checks, 1);
}

TEST(TrayText, MenuLabelShowsTitlesLiterally) {
  // Each & is doubled by itself, so two become four. \r and \n each turn into a blank, so one
  // Windows line break gives two.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"打开主窗口", "打开主窗口"},
      {"R&D", "R&&D"},
      {"&&", "&&&&"},
      {"a\tb", "a b"},
      {"line\r\nbreak\n", "line  break "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::MenuLabel(c.in), c.want) << c.in;
}

TEST(TrayText, TipIsCutToUTF16UnitsWithoutSplittingACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // With a limit of 127, 125 letters and the emoji make exactly 127 and fit, while 126 letters and
  // the emoji make 128, so the emoji is dropped whole. The four CJK characters take 12 bytes in
  // UTF-8 but 4 units, so a limit of 3 keeps three of them.
  const struct {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", "Corvane 本机连接", 127, "Corvane 本机连接"},
      {"ascii cut", std::string(130, 'a'), 127, std::string(127, 'a')},
      {"CJK counts one unit each", std::string("本机连接"), 3, "本机连"},
      {"pair fits exactly", std::string(125, 'a') + emoji, 127, std::string(125, 'a') + emoji},
      {"pair would split", std::string(126, 'a') + emoji, 127, std::string(126, 'a')},
      {"empty", "", 127, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::CutUTF16Units(c.in, c.max), c.want) << c.name;
}

TEST(TrayIcon, BothImagesBecomeIcons) {
  for (bool connected : {false, true}) {
    std::string ico = desktop::TrayIcon(connected);
    // 22 bytes are the 6-byte ICO header plus one 16-byte directory entry. ASSERT stops the test
    // here, so the reads below stay inside the string.
    ASSERT_GE(ico.size(), 22u) << connected;
    // The length is given because the literal contains zero bytes; without it the string would end
    // at the first one.
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4)) << "an ICO header";
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), 32) << "32 pixels wide";
  }
}

TEST(MenuCheckGate, AtMostOneCheckInFlightAndOnePer2Seconds) {
  MenuCheckGate gate;
  const auto t0 = MenuCheckGate::Clock::time_point{} + 1h;
  // The steps share one gate, and at is an offset from t0. The start at 0 ms is admitted; 2500 ms
  // is refused because it still runs; after Finish, 1900 ms is refused by the interval. 2000 ms is
  // admitted, as exactly 2 s is enough, and becomes the new start. 5000 ms is then refused until
  // Finish and admitted after it, 3 s past that start.
  const struct {
    const char* name;
    std::chrono::milliseconds at;
    bool finishFirst;
    bool want;
  } steps[] = {
      {"first ever", 0ms, false, true},
      {"while it runs", 2500ms, false, false},
      {"1.9 s after the start", 1900ms, true, false},
      {"2 s after the start", 2000ms, false, true},
      {"again while that runs", 5000ms, false, false},
      {"later", 5000ms, true, true},
  };
  for (const auto& s : steps) {
    if (s.finishFirst) gate.Finish();
    EXPECT_EQ(gate.Begin(t0 + s.at), s.want) << s.name;
  }
}

TEST(MenuCheckGate, CheckRunsInATaskThatFinishesTheGate) {
  MenuCheckGate gate;
  std::vector<std::function<void()>> queued;
  // Only stores the task, so the test decides when it runs and can look at the gate while it is
  // still pending.
  desktop::Spawner spawn = [&](std::function<void()> f) { queued.push_back(std::move(f)); };
  int checks = 0;
  auto check = [&] { ++checks; };
  const auto t0 = MenuCheckGate::Clock::time_point{} + 1h;

  // This call and the next are refused before they reach Begin, so they use up nothing and the
  // third call is admitted at the same t0.
  EXPECT_FALSE(desktop::CheckOnMenuOpenAt(nullptr, t0, check, spawn)) << "no gate";
  EXPECT_FALSE(desktop::CheckOnMenuOpenAt(&gate, t0, nullptr, spawn)) << "no check";
  EXPECT_TRUE(desktop::CheckOnMenuOpenAt(&gate, t0, check, spawn));
  EXPECT_EQ(checks, 0) << "the check runs in its own task";
  // 3 s is past the interval, so this refusal comes from the running flag alone.
  EXPECT_FALSE(desktop::CheckOnMenuOpenAt(&gate, t0 + 3s, check, spawn)) << "one in flight";
  ASSERT_EQ(queued.size(), 1u);
  // Runs the check and then Finish, which lets the same t0 + 3s through below.
  queued[0]();
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(desktop::CheckOnMenuOpenAt(&gate, t0 + 3s, check, spawn)) << "finished and 2 s passed";
}

}  // namespace
