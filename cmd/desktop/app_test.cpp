/*
 * Runs the desktop App with its surroundings held in memory: World fills a Deps whose callbacks
 * read and write its own maps and lists, and a fake window records operations, events and dialogs.
 * A test seeds World with files, environment and an HTTP reply, builds the App, feeds it links or
 * method calls, then compares state, requests, files and log. Tasks the App spawns run on real
 * threads kept by World, so tests poll until a result appears. One mutex guards what those threads
 * share. A tunnel run blocks until it is cancelled or given a result, so the App has to be shut
 * down before the threads can be joined.
 */
#include "cmd/desktop/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "cmd/desktop/memfiles_test.h"
#include "cmd/desktop/testing.h"
#include "pkg/sys/path.h"
#include "pkg/webwin/fake.h"

namespace {

using desktop::App;
using desktop::ConnState;
using desktop::State;
using desktop::testing::ErrorText;
using webwin::Json;
using namespace std::chrono_literals;

const std::string kSettings = sys::path::Join("/home/u/.local", "desktop.json");
const std::string kRelogin =
    "登录已失效（平台已吊销本机的登录，或账号状态变化）——请从网页工作台重新发起「唤起 App 并连接」完成登录";

// Everything the App reaches, in memory.
struct World {
  std::mutex mu;
  std::map<std::string, std::string> env{{"ZUM_DEBUG_LOG", "/log/debug.log"}};
  std::map<std::string, std::string> files;
  std::vector<std::string> order;  // start-up seams and other calls, in order
  std::string user, name, baseURL;
  std::vector<sys::HttpRequest> requests;
  // Left empty, a request fails as a refused connection. Set, it answers whatever URL is asked, so
  // tests tell requests apart by the recorded list and not by the reply.
  std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)> reply;
  // Tunnels: one per run, with their hooks; a run ends when cancelled or given a result.
  struct Tunnel {
    std::string token;
    // Tests call these hooks by hand to play the platform's side: tunnel up or down, a kick, or
    // the owner's identity.
    desktop::TunnelHooks hooks;
    zum::Context ctx;
    // Empty while the run goes on. EndTunnel fills it, and the run then returns this status even
    // if its context is cancelled as well.
    std::optional<zum::Status> end;
    bool returned = false;  // the run is over
    bool sinkReady = false;  // the record sink was registered when the run began
  };
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  // Shared by all tunnel runs, so wake-ups use notify_all and each run checks its own condition
  // again.
  std::condition_variable cv;
  std::vector<std::thread> tasks;
  // The spawned count goes up before the thread exists and the finished count only after its
  // function returns, so a task still working keeps the two apart.
  std::atomic<int> spawned{0}, finished{0};
  // Every task has ended or sits in a running tunnel.
  bool Settled() {
    // With three tasks spawned, two finished and one live tunnel, 2 + 1 equals 3 and the world is
    // settled. A task that has not reached its tunnel yet counts on neither side, so the sum stays
    // short until it does.
    std::lock_guard lk(mu);
    int running = 0;
    // A cancelled or ended run stops counting here at once, and its task counts again only when it
    // has finished. The sum therefore also waits for tunnels that are on their way out.
    for (const auto& t : tunnels) running += !t->end && !t->ctx.Cancelled();
    return finished + running == spawned;
  }

  std::string Env(const std::string& k) {
    std::lock_guard lk(mu);
    auto it = env.find(k);
    return it == env.end() ? "" : it->second;
  }
  void Note(std::string what) {
    std::lock_guard lk(mu);
    order.push_back(std::move(what));
  }
  std::string File(const std::string& p) {
    std::lock_guard lk(mu);
    // Looking before indexing keeps a mere read from creating an entry. An absent file and an
    // empty one both read as "", so a check against "" does not tell them apart.
    return files.count(p) ? files[p] : "";
  }
  size_t TunnelCount() {
    std::lock_guard lk(mu);
    return tunnels.size();
  }
  std::shared_ptr<Tunnel> LastTunnel() {
    std::lock_guard lk(mu);
    return tunnels.empty() ? nullptr : tunnels.back();
  }
  void EndTunnel(const std::shared_ptr<Tunnel>& t, zum::Status st) {
    {
      // The result is stored under the mutex the run waits with, so the waiting thread sees a
      // complete value when it wakes.
      std::lock_guard lk(mu);
      t->end = std::move(st);
    }
    cv.notify_all();
  }

  // Nearly all callbacks capture this World by pointer, so it must outlive the App and its tasks.
  // Seams left unset here, such as dispatchUpdate or switchAutoStart, are added by the tests that
  // need them.
  desktop::Deps Deps() {
    desktop::Deps d;
    d.env = [this](const char* k) { return Env(k); };
    d.hostname = [] { return std::string("PC-1"); };
    d.version = [] { return std::string("v2.5.0"); };
    d.configFile = [] { return std::string("/home/u/.local/config.json"); };
    d.tokenFile = [] { return std::string("/home/u/.local/token"); };
    d.currentUser = [this] {
      std::lock_guard lk(mu);
      return user;
    };
    d.currentName = [this] {
      std::lock_guard lk(mu);
      return name;
    };
    d.accountLabel = [this] {
      std::lock_guard lk(mu);
      // User and name are read under one lock, so a label never mixes an old account with a new
      // name.
      return desktop::AccountLabelOf(user, name);
    };
    d.bindAccount = [this](const std::string& u) -> zum::Status {
      std::lock_guard lk(mu);
      user = u;
      return {};
    };
    d.bindAccountName = [this](const std::string& n) -> zum::Status {
      std::lock_guard lk(mu);
      name = n;
      return {};
    };
    d.setBaseURL = [this](const std::string& u) {
      std::lock_guard lk(mu);
      baseURL = u;
    };
    BindMemFiles(d, mu, files);
    d.appendLine = [this](const std::string& p, const std::string& line) {
      std::lock_guard lk(mu);
      files[p] += line;
    };
    d.http = [this](const sys::HttpRequest& r) -> zum::Result<sys::HttpResponse> {
      std::function<zum::Result<sys::HttpResponse>(const sys::HttpRequest&)> f;
      {
        // The request is recorded before the reply runs, which lets a test see an exchange that is
        // still in flight. The reply is copied out and called with the mutex released, because
        // some replies block on purpose while the test goes on using World.
        std::lock_guard lk(mu);
        requests.push_back(r);
        f = reply;
      }
      if (!f) return zum::Fail("dial tcp: connection refused");
      return f(r);
    };
    d.runTunnel = [this](zum::Context ctx, const std::string& token, desktop::TunnelHooks hooks) -> zum::Status {
      // The record is complete before it joins the list, so a test that sees the tunnel count rise
      // can use the token and hooks straight away.
      auto t = std::make_shared<Tunnel>(Tunnel{token, hooks, ctx, std::nullopt});
      {
        std::lock_guard lk(mu);
        // Captured at the moment the run begins; looking at the order list later could not show
        // whether the sink came before the tunnel.
        t->sinkReady = std::find(order.begin(), order.end(), "record-sink") != order.end();
        tunnels.push_back(t);
      }
      cv.notify_all();
      // Cancelling by itself would not wake the wait below; this makes the run look at its context
      // again.
      ctx.OnCancel([this] { cv.notify_all(); });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return t->end.has_value() || ctx.Cancelled(); });
      t->returned = true;
      // A given result wins over cancellation. Without one the run ends the way a cancelled
      // context does, which the App must not show as a failure.
      if (t->end) return *t->end;
      return zum::Fail("context canceled");
    };
    // Matches the second argument tests pass to zum::Fail, so a run can end either as refused
    // credentials or as an ordinary error.
    d.isCredentialRejected = [](const zum::Error& e) { return e.kind == "rejected"; };
    d.spawn = [this](std::function<void()> f) {
      // Tasks may spawn further tasks from their own threads, so the list and the count change
      // together under the mutex. The new thread starts at once, but its World calls wait until
      // this lock is gone.
      std::lock_guard lk(mu);
      ++spawned;
      tasks.emplace_back([this, f = std::move(f)] {
        f();
        ++finished;
      });
    };
    // From here on most seams only write their name down; tests compare the list to check which
    // ran and in what order.
    d.wipeArgDeepLinks = [this] { Note("wipe-args"); };
    d.startTray = [this] { Note("tray"); };
    d.setWindowIcon = [this] { Note("icon"); };
    d.registerRecordSink = [this] { Note("record-sink"); };
    d.retryRecordings = [this] { Note("record-retry"); };
    d.clearInboxSlot = [this] { Note("clear-inbox"); };
    d.startInboxPoller = [this] { Note("inbox-poller"); };
    d.applyAutoStartDefault = [this] { Note("autostart"); };
    // Only the title is kept, so tests can count notifications but not check their text.
    d.notify = [this](const std::string& title, const std::string&) { Note("notify " + title); };
    return d;
  }
};

// Returns as soon as the condition holds, so the long limit costs time only when a test is
// failing. The condition runs without any lock held and must take its own when it reads shared
// data.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return pred();
}

sys::HttpResponse res(int status, std::string body) { return sys::HttpResponse{status, std::move(body), false}; }

// Members are destroyed in reverse order, so the App goes before the window and the World it
// points to.
struct AppTest : ::testing::Test {
  World world;
  webwin::FakeWindow window;
  std::shared_ptr<App> app;

  // Building again replaces the App but keeps World, so files, environment and recorded requests
  // carry over. Tests that edit the settings file call this afterwards to get an App that starts
  // from the new content.
  void Make() { app = App::New(world.Deps()); }
  // Links have to be remembered before Startup, which is where they are acted on. A failed ASSERT
  // in here leaves only this helper; the test body still continues.
  void Start(std::vector<std::string> args = {}) {
    Make();
    app->RememberArgvDeepLinks(args);
    app->Startup(window);
    ASSERT_TRUE(eventually([&] { return world.Settled(); }));  // the automatic connect has looked
  }
  void TearDown() override {
    // Comes first because it cancels the tunnel; a thread still blocked in a run would make the
    // joins below wait forever. Some tests have already shut the App down, so a second call must
    // be harmless.
    if (app) app->Shutdown(window);
    for (;;) {
      std::vector<std::thread> tasks;
      {
        // The list is swapped out under the lock and joined without it, since a task needs the
        // same mutex to finish. The loop repeats because a task may have spawned another one
        // meanwhile, and stops at the first empty round.
        std::lock_guard lk(world.mu);
        tasks.swap(world.tasks);
      }
      if (tasks.empty()) break;
      for (auto& t : tasks) t.join();
    }
  }
  std::string Status() { return desktop::ConnStateWord(app->GetState().Status); }
  bool StatusBecomes(const std::string& s) {
    return eventually([&] { return Status() == s; });
  }
  // The history of pushed states, where Status gives only the present one. Repeated pushes of the
  // same state show up here.
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& e : window.Events("state")) out.push_back(e.data["status"]);
    return out;
  }
  // Writes without the lock, so it belongs before the App starts. The host goes into the JSON text
  // as it is and must not need escaping.
  void StoreToken(const std::string& token, const std::string& settingsBase) {
    world.files["/home/u/.local/token"] = token;
    world.files[kSettings] = R"({"base":")" + settingsBase + R"(","share_ext_enabled":true})";
  }
  // Takes the lock, so the reply can be changed while tasks are running; it applies from the next
  // request on.
  void PlatformGives(int status, std::string body) {
    std::lock_guard lk(world.mu);
    world.reply = [status, body](const sys::HttpRequest&) -> zum::Result<sys::HttpResponse> { return res(status, body); };
  }
  const char* okReply = R"({"token":"dev-tok","username":"alice","display_name":"Alice","device":{"name":"PC-1","nickname":"书房"}})";
};

TEST_F(AppTest, StartupRunsItsStepsInOrderAndPushesTheFirstState) {
  Start();
  // The recording retry is a background task: it runs, in no fixed place.
  auto order = world.order;
  auto retry = std::find(order.begin(), order.end(), "record-retry");
  ASSERT_NE(retry, order.end());
  order.erase(retry);
  EXPECT_EQ(order, (std::vector<std::string>{"wipe-args", "tray", "icon", "record-sink", "clear-inbox", "inbox-poller",
                                             "autostart"}));
  // With no host stored there is nothing to connect to, so the automatic connect adds no second
  // event.
  ASSERT_EQ(window.Events("state").size(), 1u);
  auto first = window.Events("state")[0].data;
  EXPECT_EQ(first["status"], "disconnected");
  EXPECT_EQ(first["version"], "v2.5.0");
  EXPECT_EQ(first["base"], "");
  EXPECT_EQ(first["account"], "");
  EXPECT_TRUE(window.Ops().empty());  // nothing shown without a link
}

TEST_F(AppTest, StoredHostAndTokenConnectAtStart) {
  StoreToken(" tok-1\n", "plat.example:443");
  world.user = "alice";
  Start();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  // The stored token loses its surrounding blanks and newline: " tok-1\n" is handed to the tunnel
  // as "tok-1". The host keeps its port and gains the https scheme.
  EXPECT_EQ(world.LastTunnel()->token, "tok-1");
  EXPECT_TRUE(world.LastTunnel()->sinkReady) << "a recording op could arrive with no sink to hand it to";
  EXPECT_EQ(world.baseURL, "https://plat.example:443");
  auto st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Connecting);
  EXPECT_EQ(st.Account, "alice");
  // A started tunnel alone stays at connecting; only this report from the run makes the App
  // connected.
  world.LastTunnel()->hooks.connState(true);
  EXPECT_EQ(Status(), "connected");
  EXPECT_EQ(app->GetState().DeviceName, "PC-1");
  EXPECT_NE(world.File("/log/debug.log").find("冷启动自动连接：base=plat.example:443"), std::string::npos);
}

TEST_F(AppTest, CommandLineLinkIsHandledAfterStartInsteadOfTheAutomaticConnect) {
  StoreToken("tok-1", "other.example");
  PlatformGives(400, R"({"error":"登录码无效或已过期"})");
  Make();
  // The switch in front is not a link and is passed over. Remembering sends no request yet, as the
  // next check shows.
  app->RememberArgvDeepLinks({"--autostart", "zum://connect?base=new.example&code=c0de"});
  EXPECT_TRUE(world.requests.empty());
  app->Startup(window);
  EXPECT_EQ(Status(), "confirm");  // an unknown host asks first
  // A tunnel here would mean the App had gone to the stored other.example although the link names
  // another host.
  EXPECT_EQ(world.TunnelCount(), 0u);
  auto ops = window.Ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "show"), ops.end());
  auto log = world.File("/log/debug.log");
  EXPECT_NE(log.find("deeplink zum://connect?base=new.example&code=***"), std::string::npos);
  // The one-time code must not reach the log; the link is written with *** in its place.
  EXPECT_EQ(log.find("c0de"), std::string::npos);
}

TEST_F(AppTest, ConfirmThenTrustExchangesWritesTokenAndConnectsOnlyWhenTunnelIsUp) {
  Start();
  PlatformGives(200, okReply);
  app->QueueDeepLink("zum://connect?base=https%3A%2F%2Fplat.example%2F&code=one-time");
  auto st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Confirm);
  EXPECT_EQ(st.Base, "plat.example");
  EXPECT_EQ(st.DeviceName, "PC-1");
  EXPECT_EQ(st.OS, "Windows");
  // Topmost is switched on and straight off again, so the window comes to the front without
  // staying pinned above the others.
  EXPECT_EQ(window.Ops(), (std::vector<std::string>{"unminimise", "show", "topmost-on", "topmost-off"}));
  EXPECT_EQ(window.Events("wechat-share").size(), 1u);

  app->TrustAndConnect(true);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  ASSERT_EQ(world.requests.size(), 1u);
  const auto& req = world.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://plat.example/api/local/token");
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(req.body, R"({"arch":"amd64","code":"one-time","name":"PC-1","os":"windows"})");
  EXPECT_EQ(req.timeout, 15s);
  EXPECT_EQ(req.maxReply, 1u << 20);
  // The one-time code in the body is what proves the request; no stored token may travel with it.
  for (const auto& [k, v] : req.headers) EXPECT_NE(k, "Authorization");
  // These checks follow the tunnel's start with no further waiting, so token, account and settings
  // have to be saved before the tunnel is run. Starting it earlier would make them fail now and
  // then.
  EXPECT_EQ(world.File("/home/u/.local/token"), "dev-tok");
  EXPECT_EQ(world.LastTunnel()->token, "dev-tok");
  EXPECT_EQ(world.user, "alice");
  EXPECT_EQ(world.name, "Alice");
  auto settings = app->CurrentSettings();
  EXPECT_EQ(settings.Base, "plat.example");
  EXPECT_EQ(settings.Trusted, (std::vector<std::string>{"plat.example"}));
  EXPECT_NE(world.File(kSettings).find("\"trusted\": [\n    \"plat.example\"\n  ]"), std::string::npos);

  st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Connecting);
  // The nickname from the reply comes first and the host name follows in brackets; before pairing
  // only PC-1 was known.
  EXPECT_EQ(st.DeviceName, "书房（PC-1）");
  world.LastTunnel()->hooks.connState(true);
  st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Connected);
  EXPECT_EQ(st.Base, "plat.example");
  EXPECT_EQ(st.DeviceName, "书房（PC-1）");
  EXPECT_EQ(st.AccountLabel, "Alice（alice）");
  // The exact sequence of pushes counts, including connecting twice, so an added or dropped push
  // fails here even when the final state is right.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"disconnected", "confirm", "connecting", "connecting", "connected"}));

  auto log = world.File("/log/debug.log");
  EXPECT_EQ(log.find("one-time"), std::string::npos);
  EXPECT_EQ(log.find("dev-tok"), std::string::npos);
}

TEST_F(AppTest, TrustedOrKnownHostPairsWithoutAsking) {
  StoreToken("old", "plat.example");
  PlatformGives(200, okReply);
  Start();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));  // the automatic connect
  // The trusted list is empty, so this host passes only because it matches the stored one and a
  // token is present. The second tunnel runs with the new token from the exchange.
  app->QueueDeepLink("zum://connect?base=plat.example&code=c");
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 2; }));
  EXPECT_EQ(world.LastTunnel()->token, "dev-tok");
  EXPECT_TRUE(world.tunnels[0]->ctx.Cancelled());  // a new tunnel replaces the old one
  EXPECT_EQ(app->CurrentSettings().Trusted.size(), 0u);

  // Same host with a blank token file asks first.
  world.files["/home/u/.local/token"] = "  \n";
  app->QueueDeepLink("zum://connect?base=plat.example&code=c2");
  EXPECT_EQ(Status(), "confirm");
}

TEST_F(AppTest, RefusedCodeUsesStoredTokenForTheSameHostOnly) {
  StoreToken("stored", "plat.example");
  // Makes the App use http instead of https, for the exchange as well as for the tunnel's base
  // address.
  world.env["ZUM_DEV_PLAIN"] = "1";
  Make();
  app->RememberArgvDeepLinks({"zum://connect?base=plat.example&code=bad"});
  // Set after the link is remembered but before Startup, which is when the code is exchanged.
  PlatformGives(400, R"({"error":"登录码无效或已过期"})");
  app->Startup(window);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  EXPECT_EQ(world.requests[0].url, "http://plat.example/api/local/token");
  EXPECT_EQ(world.LastTunnel()->token, "stored");
  EXPECT_EQ(world.baseURL, "http://plat.example");
  EXPECT_EQ(Status(), "connecting");
  world.LastTunnel()->hooks.connState(true);
  EXPECT_EQ(Status(), "connected");
  // The fallback only borrows the stored token; a refused code must leave the file as it was.
  EXPECT_EQ(world.File("/home/u/.local/token"), "stored");
  EXPECT_NE(world.File("/log/debug.log").find("兑换失败（登录码无效或已过期），回落到既有 token 直连 base=plat.example"),
            std::string::npos);
}

TEST_F(AppTest, RefusedCodeWithoutUsableTokenIsAnErrorAndKeepsTheLink) {
  Start();
  PlatformGives(410, "gone");
  app->QueueDeepLink("zum://connect?base=plat.example&code=c");
  app->TrustAndConnect(true);
  ASSERT_TRUE(StatusBecomes("error"));
  auto st = app->GetState();
  // The body "gone" is not JSON and carries no error text, so the message falls back to the status
  // code. The 400 replies in other tests do carry one, and that text is used.
  EXPECT_EQ(st.Message, "登录码兑换失败（HTTP 410）——可能已过期，请回网页重新发起");
  EXPECT_EQ(st.Base, "plat.example");
  EXPECT_TRUE(app->CurrentSettings().Trusted.empty());  // remember only counts on success
  EXPECT_EQ(world.File("/home/u/.local/token"), "");

  // The pending link stays: trying again exchanges the same code.
  PlatformGives(200, okReply);
  app->TrustAndConnect(false);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  EXPECT_EQ(world.requests.size(), 2u);
}

// The stored token is a way out only when the platform answered and refused the code. With no
// answer at all the same token and host still end in an error, and no tunnel is tried.
TEST_F(AppTest, TransportFailureIsAnErrorEvenWithStoredToken) {
  StoreToken("stored", "plat.example");
  Make();
  app->RememberArgvDeepLinks({"zum://connect?base=plat.example&code=c"});
  app->Startup(window);  // world.reply is empty: no reply at all
  ASSERT_TRUE(StatusBecomes("error"));
  EXPECT_EQ(app->GetState().Message, "无法连接平台: dial tcp: connection refused");
  EXPECT_EQ(world.TunnelCount(), 0u);
}

TEST_F(AppTest, CodeOfAnotherAccountWaitsForTheUser) {
  StoreToken("bob-token", "plat.example");
  world.user = "bob";
  PlatformGives(200, okReply);
  Make();
  app->RememberArgvDeepLinks({"zum://connect?base=plat.example&code=c"});
  app->Startup(window);
  // The host is already known, so this question comes after the exchange: the code is spent and
  // the reply is held until the user decides.
  ASSERT_TRUE(StatusBecomes("confirm"));
  auto st = app->GetState();
  EXPECT_EQ(st.Message, "这个登录码属于另一个账号 Alice（alice）——确认后本机将改由该账号使用");
  EXPECT_EQ(st.Base, "plat.example");
  // Until the user agrees, the account, the token file and the tunnel all stay as they were for
  // bob.
  EXPECT_EQ(world.user, "bob");
  EXPECT_EQ(world.File("/home/u/.local/token"), "bob-token");
  EXPECT_EQ(world.TunnelCount(), 0u);

  // Agreeing uses the held reply. A second exchange would send a code that has already been used.
  app->TrustAndConnect(false);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  EXPECT_EQ(world.requests.size(), 1u);  // no second exchange
  EXPECT_EQ(world.user, "alice");
  EXPECT_EQ(world.File("/home/u/.local/token"), "dev-tok");

  // Cancelling drops a held reply.
  world.user = "bob";
  app->QueueDeepLink("zum://connect?base=plat.example&code=c2");
  // Both parts are needed: an unknown host also gives confirm, while the message marks the
  // question about another account.
  ASSERT_TRUE(eventually([&] { return Status() == "confirm" && !app->GetState().Message.empty(); }));
  app->CancelConfirm();
  EXPECT_EQ(Status(), "disconnected");
  app->TrustAndConnect(false);
  // The log line shows that the task ran and found nothing pending; without it the tunnel count
  // below could be read too early and prove nothing.
  ASSERT_TRUE(eventually([&] {
    return world.File("/log/debug.log").find("exchangeAndConnect: pending 为空，返回") != std::string::npos;
  }));
  EXPECT_EQ(world.TunnelCount(), 1u);
}

TEST_F(AppTest, DoubleTrustSpendsTheCodeOnce) {
  Start();
  std::mutex gate;
  // Held by the test so the first exchange stays open inside its reply while trust is given a
  // second time.
  gate.lock();
  {
    std::lock_guard lk(world.mu);
    world.reply = [&](const sys::HttpRequest&) -> zum::Result<sys::HttpResponse> {
      std::lock_guard g(gate);
      return res(200, okReply);
    };
  }
  app->QueueDeepLink("zum://connect?base=plat.example&code=c");
  app->TrustAndConnect(false);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(world.mu);
    return world.requests.size() == 1;
  }));
  app->TrustAndConnect(false);
  gate.unlock();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  // Gives a wrongly started second exchange time to appear before the requests are counted.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(world.requests.size(), 1u);
}

TEST_F(AppTest, SecondLinkReplacesTheOneWaiting) {
  Start();
  PlatformGives(200, okReply);
  app->QueueDeepLink("zum://connect?base=first.example&code=1");
  app->QueueDeepLink("zum://connect?base=second.example&code=2");
  EXPECT_EQ(app->GetState().Base, "second.example");
  app->TrustAndConnect(false);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  EXPECT_EQ(world.requests[0].url, "https://second.example/api/local/token");
}

TEST_F(AppTest, BadLinkShowsTheParseError) {
  Start();
  // The word in the host position of the link is the action, here pair, and only connect is known.
  // The window is still shown, so the user sees why nothing happened.
  app->QueueDeepLink("zum://pair?base=h&code=c");
  auto st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Error);
  EXPECT_EQ(st.Message, "未知唤端动作 \"pair\"（M0 仅支持 connect）");
  EXPECT_TRUE(window.Shown());
}

// Walks one App through four endings: refused credentials, an ordinary failure, a kick and a
// disconnect by the user. Runs are never removed from World's list, so the expected count grows
// with each new connect.
TEST_F(AppTest, TunnelEndings) {
  StoreToken("tok", "plat.example");
  Start();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  auto t = world.LastTunnel();
  t->hooks.connState(true);
  // Losing the connection inside a live run goes back to connecting, not to disconnected, because
  // the run itself has not ended.
  t->hooks.connState(false);
  EXPECT_EQ(Status(), "connecting");
  world.EndTunnel(t, zum::Fail("设备凭证被平台拒绝（4001 invalid）", "rejected"));
  ASSERT_TRUE(StatusBecomes("error"));
  EXPECT_EQ(app->GetState().Message, kRelogin);
  EXPECT_EQ(app->GetState().Base, "plat.example");

  // An empty text means the connect was started; an earlier error state does not stand in its way.
  EXPECT_EQ(ErrorText(app->Connect()), "");
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 2; }));
  world.EndTunnel(world.LastTunnel(), zum::Fail("boom"));
  ASSERT_TRUE(StatusBecomes("error"));
  EXPECT_EQ(app->GetState().Message, "隧道异常退出: boom");

  EXPECT_EQ(ErrorText(app->Connect()), "");
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 3; }));
  auto k = world.LastTunnel();
  k->hooks.connState(true);
  k->hooks.kick("网页端断开了本机");
  EXPECT_TRUE(k->ctx.Cancelled());
  auto st = app->GetState();
  EXPECT_EQ(st.Status, ConnState::Kicked);
  EXPECT_EQ(st.Message, "网页端断开了本机");
  // Reports that arrive late from a kicked run must not overwrite the kicked state or its message.
  k->hooks.connState(true);
  k->hooks.connState(false);
  EXPECT_EQ(Status(), "kicked");

  EXPECT_EQ(ErrorText(app->Connect()), "");
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 4; }));
  app->Disconnect();
  EXPECT_TRUE(world.LastTunnel()->ctx.Cancelled());
  // Time for the cancelled run to return its "context canceled" failure, which would turn the
  // state into an error if the App took it at face value.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Status(), "disconnected");  // a cancelled tunnel leaves the state alone
}

TEST_F(AppTest, IdentityHookRestampsTheAccount) {
  StoreToken("tok", "plat.example");
  Start();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  EXPECT_EQ(app->GetState().Account, "");
  // Set by hand before the hook fires, so this covers the fresh push and the log line, not the
  // binding of the account.
  world.user = "carol", world.name = "Carol";
  world.LastTunnel()->hooks.identity("carol", "Carol");
  EXPECT_EQ(window.Events("state").back().data["account_label"], "Carol（carol）");
  EXPECT_NE(world.File("/log/debug.log").find("隧道属主：Carol（carol）"), std::string::npos);
}

TEST_F(AppTest, ConnectNeedsHostAndToken) {
  Start();
  EXPECT_EQ(ErrorText(app->Connect()), "还没有平台信息——请先从网页工作台发起「唤起 App 并连接」，或在上方填写平台域名登录");
  world.files[kSettings] = R"({"base":"plat.example"})";
  Make();
  EXPECT_EQ(ErrorText(app->Connect()), "未登录——请从网页工作台发起「唤起 App 并连接」，或在上方填写平台域名登录");
  // The refusal goes back to the caller as text and leaves the connection state alone. The host is
  // checked before the token, hence the two different messages.
  EXPECT_EQ(Status(), "disconnected");
  EXPECT_EQ(world.TunnelCount(), 0u);
}

TEST_F(AppTest, FetchAudit) {
  Start();
  auto r = app->FetchAudit(50);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "无平台信息");
  world.files[kSettings] = R"({"base":"plat.example"})";
  Make();
  EXPECT_EQ(app->FetchAudit(50).error().message, "未登录");
  // Written after the App was built and still found, so the token is read at the time of the call.
  world.files["/home/u/.local/token"] = "tok\n";
  PlatformGives(200, R"({"items":[]})");
  struct Case {
    long long limit;
    std::string query;
  };
  // Limits from 1 to 200 pass through; 0, 201 and -3 all become 50 rather than being cut to the
  // nearest bound.
  for (const Case& c : {Case{0, "limit=50"}, Case{201, "limit=50"}, Case{200, "limit=200"}, Case{1, "limit=1"}, Case{-3, "limit=50"}}) {
    auto got = app->FetchAudit(c.limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"items":[]})");
    EXPECT_EQ(world.requests.back().url, "https://plat.example/api/local/device/audit?" + c.query);
  }
  bool bearer = false;
  for (const auto& [k, v] : world.requests.back().headers) bearer = bearer || (k == "Authorization" && v == "Bearer tok");
  EXPECT_TRUE(bearer);
  PlatformGives(401, "no");
  EXPECT_EQ(app->FetchAudit(50).error().message, "HTTP 401");
}

TEST_F(AppTest, SecondLaunch) {
  Start();
  // Drops the events of the start, so the share counts below begin at zero.
  window.Clear();
  {
    std::lock_guard lk(world.mu);
    world.order.clear();
  }
  // A plain second launch clears the inbox slot and shows the window. The inbox switch and a link
  // both leave the slot alone, as the next two calls check.
  app->SecondLaunch({});
  EXPECT_EQ(world.order, (std::vector<std::string>{"clear-inbox"}));
  EXPECT_EQ(window.Events("wechat-share").size(), 1u);
  EXPECT_TRUE(window.Shown());

  world.order.clear();
  app->SecondLaunch({"--wechat-inbox"});
  EXPECT_TRUE(world.order.empty());
  EXPECT_EQ(window.Events("wechat-share").size(), 2u);

  app->SecondLaunch({"zum://connect?base=new.example&code=x"});
  EXPECT_TRUE(world.order.empty());
  EXPECT_EQ(Status(), "confirm");
}

TEST_F(AppTest, CloseRule) {
  Start();
  EXPECT_FALSE(app->BeforeClose(window));  // no tray yet: closing ends the program
  app->SetTrayReady();
  window.Clear();
  // True means the close is refused and the window only hides. That needs a ready tray to bring it
  // back, and quitting overrides it.
  EXPECT_TRUE(app->BeforeClose(window));
  EXPECT_EQ(window.Ops(), (std::vector<std::string>{"hide"}));
  app->SetQuitting();
  EXPECT_FALSE(app->BeforeClose(window));
}

// The switch writes or removes the entry and remembers the user's choice; a failure changes no setting.
TEST_F(AppTest, SetAutoStartSwitchesTheEntryAndRemembersTheChoice) {
  // Holds no value until the switch is first used, which reads as off.
  std::optional<bool> entry;
  std::string failure;
  auto deps = world.Deps();
  deps.autoStartEnabled = [&] { return entry.value_or(false); };
  deps.switchAutoStart = [&](bool on) -> zum::Status {
    if (!failure.empty()) return zum::Fail(failure);
    entry = on;
    return zum::Ok();
  };
  app = App::New(deps);
  auto m = app->Methods();
  // Through the method table an empty string is the success result, the same text the direct call
  // gives.
  EXPECT_EQ(*webwin::Invoke(m, "SetAutoStart", Json{false}), "");
  EXPECT_FALSE(app->AutoStartEnabled());
  // The setting is stored the other way round: switching auto-start off writes true.
  EXPECT_NE(world.File(kSettings).find(R"("autostart_off": true)"), std::string::npos) << world.File(kSettings);
  EXPECT_EQ(ErrorText(app->SetAutoStart(true)), "");
  EXPECT_EQ(*webwin::Invoke(m, "AutoStartEnabled", Json::array()), true);
  EXPECT_FALSE(app->CurrentSettings().AutoStartOff);
  failure = "Access is denied";
  EXPECT_EQ(ErrorText(app->SetAutoStart(false)), "Access is denied");
  EXPECT_FALSE(app->CurrentSettings().AutoStartOff);
  EXPECT_TRUE(app->AutoStartEnabled());
}

TEST_F(AppTest, QuitFromTrayQuitsTheTrayAndTheWindow) {
  auto deps = world.Deps();
  deps.quitTray = [this] { world.Note("tray-quit"); };
  app = App::New(deps);
  // Called again further down once the window exists. Both calls reach the tray, so its count ends
  // at 2, while only the second one adds the window's quit.
  app->QuitFromTray();  // before the window exists: the flag and the tray only
  EXPECT_TRUE(app->IsQuitting());
  EXPECT_TRUE(window.Ops().empty());
  app->Startup(window);
  app->SetTrayReady();
  window.Clear();
  app->QuitFromTray();
  EXPECT_EQ(window.Ops(), (std::vector<std::string>{"quit"}));
  EXPECT_FALSE(app->BeforeClose(window)) << "a quitting program closes its window";
  EXPECT_EQ(std::count(world.order.begin(), world.order.end(), "tray-quit"), 2);
}

TEST_F(AppTest, WindowOperationsNeedTheWindow) {
  // No Startup, so the App has no window yet: showing, hiding and a link do nothing visible, and
  // the about text goes out as a notification.
  Make();
  app->ShowWindow();
  app->HideWindow();
  app->QueueDeepLink("zum://x");
  EXPECT_TRUE(window.Ops().empty());
  EXPECT_TRUE(window.Events().empty());
  app->ShowAbout();
  EXPECT_EQ(world.order.back(), "notify Corvane 本机连接");
}

TEST_F(AppTest, AboutBox) {
  Start();
  app->ShowAbout();
  ASSERT_EQ(window.Dialogs().size(), 1u);
  auto d = window.Dialogs()[0];
  EXPECT_EQ(d.title, "Corvane 本机连接");
  EXPECT_EQ(d.button, "好");
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the text and leaves the rest free.
  EXPECT_EQ(d.message.rfind("版本 v2.5.0\n\n把本机能力接进 Corvane", 0), 0u);
  // Once the dialog fails, the error is logged and the same notification is used as when there is
  // no window.
  window.FailDialogs("no display");
  app->ShowAbout();
  EXPECT_NE(world.File("/log/debug.log").find("显示「关于」失败：no display"), std::string::npos);
  EXPECT_EQ(world.order.back(), "notify Corvane 本机连接");
}

TEST_F(AppTest, ShutdownStopsTheTunnel) {
  StoreToken("tok", "plat.example");
  Start();
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  app->Shutdown(window);
  EXPECT_TRUE(world.LastTunnel()->ctx.Cancelled());
}

// Without a spawn of its own, the App owns its tasks: letting it go ends the tunnel and waits
// until the run is over, so nothing uses the App afterwards.
TEST_F(AppTest, TheAppWaitsForItsOwnTasks) {
  StoreToken("tok", "plat.example");
  auto deps = world.Deps();
  deps.spawn = nullptr;
  // Kept out of the fixture's app member, so TearDown has nothing to shut down and dropping this
  // pointer must do all the work.
  auto own = App::New(deps);
  own->Startup(window);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; })) << "no tunnel started";
  auto t = world.LastTunnel();
  // Has to block until the run returns. The flag is set as a run's last step under World's mutex,
  // so an early return would leave it false at the check.
  own.reset();
  std::lock_guard lk(world.mu);
  EXPECT_TRUE(t->ctx.Cancelled());
  EXPECT_TRUE(t->returned) << "the tunnel still runs after its App went away";
}

TEST_F(AppTest, MethodTable) {
  Start();
  auto m = app->Methods();
  std::vector<std::string> names;
  for (const auto& [k, v] : m) names.push_back(k);
  // The complete list is compared, so a method added to or taken from the page's table has to be
  // changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"AutoStartEnabled", "CancelConfirm", "CheckOnMenuOpen", "CheckUpdate", "Connect",
                                             "Disconnect", "FetchAudit", "GetState", "HideWindow", "LastHost", "LatestUpdate",
                                             "OpenLogin", "PerformUpdate", "QueueDeepLink", "SetAutoStart", "ShowAbout",
                                             "ShowMainWindow", "ShowWindow", "TrustAndConnect", "UpgradeFromTray"}));
  // An argument of the wrong type, or none where one is needed, is an error of the call itself.
  EXPECT_FALSE(webwin::Invoke(m, "SetAutoStart", Json{"on"}));
  auto st = webwin::Invoke(m, "GetState", Json::array());
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["status"], "disconnected");
  EXPECT_EQ(webwin::Invoke(m, "FetchAudit", Json{50}).error().message, "无平台信息");
  EXPECT_FALSE(webwin::Invoke(m, "FetchAudit", Json{"x"}));
  EXPECT_FALSE(webwin::Invoke(m, "TrustAndConnect", Json{"yes"}));
  EXPECT_FALSE(webwin::Invoke(m, "QueueDeepLink", Json::array()));
  // A refused Connect is a successful call whose result is the reason as a string, whereas
  // FetchAudit reports its reason as an error of the call.
  auto c = webwin::Invoke(m, "Connect", Json::array());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_string());
}

// ---- self-update ----

// A platform whose manifest (at ZUM_DESKTOP_MANIFEST) names this stable version and package.
struct UpdateTest : AppTest {
  // Packages handed over for installing. It has to stay empty whenever an upgrade stops early.
  std::vector<std::string> dispatched;
  void SetUp() override {
    world.env["ZUM_DESKTOP_MANIFEST"] = "https://dl.example/m.json";
    world.files[kSettings] = R"({"base":"plat.example"})";
  }
  // The reply answers any request, even one for the package, so tests look at the requested
  // addresses to prove nothing was downloaded. An empty package address leaves the windows entry
  // out altogether.
  void Manifest(const std::string& stable, const std::string& pkgURL = "/dl/Setup.exe") {
    Json m = {{"stable", stable}, {"packages", {{"windows", {{"url", pkgURL}, {"sha256", "00"}}}}}};
    if (pkgURL.empty()) m["packages"] = Json::object();
    PlatformGives(200, m.dump());
  }
  void MakeInstalling() {
    auto d = world.Deps();
    // Binding this seam is what lets the App install. Built with Make it is unset, and an upgrade
    // is refused as impossible on this system.
    d.dispatchUpdate = [this](const std::string& pkg) -> zum::Status {
      dispatched.push_back(pkg);
      return {};
    };
    app = App::New(std::move(d));
  }
  std::vector<std::string> Urls() {
    std::lock_guard lk(world.mu);
    std::vector<std::string> out;
    for (const auto& r : world.requests) out.push_back(r.url);
    return out;
  }
};

TEST_F(UpdateTest, CheckUpdateComparesTheManifestWithTheProgramVersion) {
  struct Case {
    std::string stable;
    desktop::UpdateInfo want;
  } cases[] = {
      {"2.10.0", {"2.5.0", "2.10.0", true, ""}},
      {"v2.5.0", {"2.5.0", "2.5.0", false, ""}},
      {"2.5", {"2.5.0", "2.5", false, ""}},
      {"", {"2.5.0", "", false, ""}},
  };
  Make();
  // Versions compare by number and not as text: 2.10.0 is newer than 2.5.0 although it sorts
  // before it. A leading v is dropped, 2.5 equals 2.5.0, and an empty version offers no update.
  for (const auto& c : cases) {
    Manifest(c.stable);
    EXPECT_EQ(app->CheckUpdate(), c.want) << c.stable;
  }
  EXPECT_EQ(app->LatestUpdate(), desktop::UpdateInfo{}) << "a page's check stores nothing";
  EXPECT_EQ(Urls().back(), "https://dl.example/m.json");
}

TEST_F(UpdateTest, WithoutAPlatformNothingIsFetched) {
  // The manifest address is still set in the environment, yet without a stored host it must not be
  // asked.
  world.files.erase(kSettings);
  MakeInstalling();
  EXPECT_EQ(app->CheckUpdate(), (desktop::UpdateInfo{"2.5.0", "", false, "未连接平台，无法检查更新"}));
  EXPECT_EQ(ErrorText(app->PerformUpdate()), "未连接平台，无法升级");
  EXPECT_FALSE(app->CheckQuiet());
  EXPECT_TRUE(Urls().empty());
}

TEST_F(UpdateTest, PerformUpdateStopsAtTheFirstReason) {
  struct Case {
    const char* name;
    std::string stable, pkgURL;
    bool installs;
    std::string want;
  } cases[] = {
      {"same version", "v2.5.0", "/dl/Setup.exe", true, "已是最新版本"},
      {"older", "2.4.9", "/dl/Setup.exe", true, "已是最新版本"},
      {"a system that installs nothing", "2.6.0", "/dl/Setup.exe", false, "这个系统上不能自动升级"},
      {"no windows package", "2.6.0", "", true, "升级清单缺少当前平台 windows"},
      {"an archive", "2.6.0", "/dl/pkg.zip", true, "升级包不是 Windows 安装程序：https://static.plat.example/dl/pkg.zip"},
      {"an installer of another system", "2.6.0", "https://o.example/a.MSI?x=1", true,
       "升级包不是 Windows 安装程序：https://o.example/a.MSI?x=1"},
  };
  // Each row gets past the checks of the rows above it, which fixes their order: version, ability
  // to install, windows package, kind of file. A relative address is placed under static. plus the
  // platform's host, while an absolute one is used unchanged.
  for (const auto& c : cases) {
    if (c.installs) MakeInstalling();
    else Make();
    Manifest(c.stable, c.pkgURL);
    EXPECT_EQ(ErrorText(app->PerformUpdate()), c.want) << c.name;
    EXPECT_EQ(Urls().back(), "https://dl.example/m.json") << c.name << ": nothing downloaded";
  }
  EXPECT_TRUE(dispatched.empty());
  EXPECT_FALSE(app->IsQuitting());
}

TEST_F(UpdateTest, OneUpgradeAtATime) {
  MakeInstalling();
  std::mutex mu;
  std::condition_variable cv;
  bool fetching = false, release = false;
  {
    std::lock_guard lk(world.mu);
    world.reply = [&](const sys::HttpRequest&) -> zum::Result<sys::HttpResponse> {
      std::unique_lock lk(mu);
      // Tells the test that the first upgrade is inside its fetch, then holds it there until
      // release is set.
      fetching = true;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
      return res(200, R"({"stable":"v2.5.0"})");
    };
  }
  std::string first;
  std::thread t([&] { first = ErrorText(app->PerformUpdate()); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return fetching; })) << "the first upgrade fetching its manifest";
  }
  // Refused at once, without waiting for the first upgrade or fetching anything; the single
  // request counted below covers the tray's call too.
  EXPECT_EQ(ErrorText(app->PerformUpdate()), "正在升级，请稍候");
  app->UpgradeFromTray();  // does nothing: no request, no row change
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  // Safe to read only after the join, because the other thread writes it.
  EXPECT_EQ(first, "已是最新版本");
  EXPECT_EQ(Urls().size(), 1u);
  EXPECT_EQ(ErrorText(app->PerformUpdate()), "已是最新版本") << "free again after a failure";
}

TEST_F(UpdateTest, TrayUpgradeShowsProgressThenTheFailure) {
  std::vector<std::string> rows;
  auto d = world.Deps();
  d.trayUpgradeStatus = [&](const std::string& title) { rows.push_back(title); };
  d.trayUpdateAvailable = [&](const std::string& v) { rows.push_back("available " + v); };
  d.dispatchUpdate = [](const std::string&) -> zum::Status { return {}; };
  app = App::New(std::move(d));
  Manifest("2.6.1", "/dl/pkg.tar.gz");
  EXPECT_TRUE(app->CheckQuiet());
  EXPECT_EQ(app->LatestUpdate(), (desktop::UpdateInfo{"2.5.0", "2.6.1", true, ""}));
  // The package changes after the quiet check, and the failure names the new one, so the upgrade
  // fetches the manifest again and does not rely on what the check saw.
  Manifest("2.6.1", "/dl/pkg.zip");
  app->UpgradeFromTray();
  const std::string why = "升级包不是 Windows 安装程序：https://static.plat.example/dl/pkg.zip";
  EXPECT_EQ(rows, (std::vector<std::string>{"available 2.6.1", "正在下载 v2.6.1…", "升级失败：" + why}));
  EXPECT_EQ(world.order.back(), "notify Corvane 本机连接");
  EXPECT_NE(world.File("/log/debug.log").find("升级失败：" + why), std::string::npos);
}

TEST_F(UpdateTest, QuietCheckKeepsTheLastSuccessAndLogs) {
  Make();
  Manifest("2.5.0");
  EXPECT_FALSE(app->CheckQuiet());
  PlatformGives(500, "");
  // False covers both "nothing newer" and "could not check"; only the log tells them apart.
  EXPECT_FALSE(app->CheckQuiet());
  EXPECT_EQ(app->LatestUpdate(), (desktop::UpdateInfo{"2.5.0", "2.5.0", false, ""})) << "a failure keeps the last success";
  auto log = world.File("/log/debug.log");
  EXPECT_NE(log.find("检查更新：已是最新（2.5.0）"), std::string::npos) << log;
  EXPECT_NE(log.find("检查更新失败（静默）：升级清单 HTTP 500"), std::string::npos) << log;
}

TEST_F(UpdateTest, TheFirstConnectStartsTheLoopWhichAnnouncesEachVersionOnce) {
  StoreToken("tok-1", "plat.example");
  Manifest("2.6.0");
  auto d = world.Deps();
  // The App does not exist yet while its Deps are being filled, so the hook looks it up when
  // called. The pointer is atomic because that call may come from another thread, and null does
  // nothing.
  std::atomic<App*> self{nullptr};
  d.startUpdateLoop = [&] {
    if (auto* a = self.load()) a->StartAutoUpdate();
  };
  // Short enough for the loop to come round several times within the test.
  d.updateEvery = 1ms;
  app = App::New(std::move(d));
  self = app.get();
  app->Startup(window);
  ASSERT_TRUE(eventually([&] { return world.TunnelCount() == 1; }));
  const std::string again = "检查更新：v2.6.0 已经提醒过（同一版本只提醒一次，不再打扰）";
  auto logged = [&](const std::string& line) {
    auto log = world.File("/log/debug.log");
    size_t n = 0;
    // Moves on by one character after each hit, so every occurrence in the log is counted.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // This line is logged only for a version already announced, so two of them mean at least three
  // checks, while the notification below must still have gone out once.
  ASSERT_TRUE(eventually([&] { return logged(again) >= 2; })) << "two later checks of the loop";
  app->Shutdown(window);  // ends the loop
  std::vector<std::string> notes;
  {
    std::lock_guard lk(world.mu);
    notes = world.order;
  }
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "notify Corvane 本机连接"), 1);
  EXPECT_EQ(app->LatestUpdate().Latest, "2.6.0");
}

}  // namespace
