#include "pkg/tunnel/tunnel.h"

#include <condition_variable>
#include <cstdio>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/sys/websocket.h"
#include "pkg/tunnel/texts.h"
#include "pkg/ui/ui.h"
#include "pkg/version/version.h"

namespace tunnel {
namespace {

#ifdef _WIN32
constexpr const char* kOS = "windows";
#else
constexpr const char* kOS = "linux";
#endif
constexpr const char* kArch = "amd64";

// Counted per written frame; forwarded body bytes are counted on top by their sender.
constexpr int64_t kFrameBytes = 64;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool authRejectClose(const zum::Error& err, const std::optional<sys::WebSocketCloseStatus>& st) {
  return zum::Is(err, sys::kErrWebSocketClosed) && st && (st->code == 4001 || st->code == 4002);
}

// One line from standard input, read through a 4096-byte buffer up to a line feed.
std::optional<std::string> readStdinLine() {
  std::string line;
  char buf[4096];
  for (;;) {
    if (!std::fgets(buf, sizeof(buf), stdin)) return std::nullopt;
    line += buf;
    if (!line.empty() && line.back() == '\n') return line;
  }
}

}  // namespace

Client::Client(std::string token, KickHook on_kick, Deps deps)
    : token_(std::move(token)), url_(wsURL(deps.base_url)), on_kick_(std::move(on_kick)), deps_(std::move(deps)) {}

Client::~Client() {
  tasks_.Wait();
  if (deps_.proxy) deps_.proxy->Stop();
}

std::shared_ptr<Client> New(std::string token, KickHook on_kick, Deps deps) {
  return std::make_shared<Client>(std::move(token), std::move(on_kick), std::move(deps));
}

void Client::SetIdentityHook(IdentityHook hook) {
  std::lock_guard lk(mu_);
  on_identity_ = std::move(hook);
}

void Client::SetConnStateHook(ConnStateHook hook) {
  std::lock_guard lk(mu_);
  on_conn_state_ = std::move(hook);
}

bool Client::sleep(const zum::Context& ctx, std::chrono::milliseconds d) {
  if (deps_.sleep) return deps_.sleep(ctx, d);
  return ctx.Sleep(d);
}

zum::Error Client::Run(const zum::Context& ctx) {
  const auto& t = deps_.timings;
  // The current connection's ended signal, also raised by cancellation (one registration
  // per Run, not one per connection).
  struct Current {
    std::mutex mu;
    std::optional<zum::Context> done;
  };
  auto current = std::make_shared<Current>();
  ctx.OnCancel([current] {
    std::lock_guard lk(current->mu);
    if (current->done) current->done->Cancel();
  });
  ui::SetTunnelState(ui::Tunnel::kConnecting);
  auto delay = t.retry_start;
  // After a failed attempt: the retry line and the wait; false once cancelled.
  auto retry = [&](const zum::Error& e) {
    ui::Plainf(texts::kConnectFailed, e.message, text::FormatDuration(delay));
    ui::SetTunnelState(ui::Tunnel::kReconnecting);
    if (!sleep(ctx, delay)) return false;
    if (delay < t.retry_cap) delay = std::min(delay * 2, t.retry_cap);
    return true;
  };
  for (;;) {
    if (ctx.Cancelled()) return kErrCanceled;
    if (auto st = connect(); !st) {
      if (zum::Is(st.error(), kErrCredentialRejected)) {
        ui::Plainf(texts::kRejected, st.error().message);
        ui::SetTunnelState(ui::Tunnel::kLoggedOut);
        return st.error();
      }
      if (!retry(st.error())) return kErrCanceled;
      continue;
    }

    ui::SetTunnelState(ui::Tunnel::kConnected);
    ui::Plainf(texts::kConnected);
    ui::Plainf(texts::kPlatformLine, kOS, kArch, version::Version());

    std::shared_ptr<sys::WebSocket> ws;
    {
      std::lock_guard lk(mu_);
      ws = conn_;
    }
    if (ctx.Cancelled()) {
      close();
      return kErrCanceled;
    }
    if (!ws) {
      close();
      return zum::Error{texts::kNoHandle, {}};
    }

    notifyConnState(true);
    zum::Context done;
    {
      std::lock_guard lk(current->mu);
      current->done = done;
    }
    if (ctx.Cancelled()) done.Cancel();
    auto served = serve(ws, done);
    if (ctx.Cancelled()) {
      close();
      return kErrCanceled;
    }
    notifyConnState(false);
    if (!served) {
      // No reader for the connection: as good as a failed attempt.
      if (!retry(served.error())) return kErrCanceled;
      continue;
    }
    ui::Plainf(texts::kDropped);
    ui::AddReconnect();
    ui::SetTunnelState(ui::Tunnel::kReconnecting);
    ui::SetSessionState(ui::Session::kUnconfirmed);
    delay = t.retry_start;
  }
}

// Runs the connection's reader and heartbeat until done is raised (the reader raises it when
// the connection ends; cancellation raises it too) and returns once both have ended.
zum::Status Client::serve(const std::shared_ptr<sys::WebSocket>& ws, const zum::Context& done) {
  zum::TaskGroup tasks;
  auto reader = tasks.Spawn([this, ws, done] { readLoop(ws, done); });
  // Without a heartbeat, a dead connection is still noticed by the reader or the next write.
  if (reader) {
    (void)tasks.Spawn([this, done] { heartbeatLoop(done); });
  } else {
    close();
    done.Cancel();
  }
  done.Wait();
  ws->Close();  // wakes the reader when the connection did not end by itself
  tasks.Wait();
  return reader;
}

zum::Status Client::connect() {
  const auto& t = deps_.timings;
  auto dialed = sys::DialWebSocket(url_, t.handshake);
  if (!dialed) return std::unexpected(dialed.error());
  std::shared_ptr<sys::WebSocket> ws = std::move(*dialed);

  // "hello" goes out before the connection is published, so no other writer can meet it.
  Frame hello;
  hello.type = "hello";
  hello.token = token_;
  if (deps_.capabilities) hello.capabilities = deps_.capabilities();
  hello.version = std::string(version::Version());
  auto text = EncodeFrame(hello);
  if (!text) {
    ws->Close();
    return std::unexpected(text.error());
  }
  if (auto st = ws->SendText(*text); !st) {
    ws->Close();
    return st;
  }

  auto m = ws->Read(t.welcome_wait);
  if (!m) {
    ws->Close();
    if (auto peer = ws->PeerClose(); authRejectClose(m.error(), peer)) {
      auto detail = fmt::format(texts::kRejectedDetail, kErrCredentialRejected.message, peer->code, peer->reason);
      return std::unexpected(zum::Wrap(kErrCredentialRejected, std::move(detail)));
    }
    return zum::Fail(texts::kWaitWelcome + m.error().message);
  }
  auto welcome = DecodeFrame(m->data);
  if (!welcome || welcome->type != "welcome") {
    ws->Close();
    return zum::Fail(texts::kBadWelcome);
  }
  if (!welcome->min.empty() && versionLess(version::Version(), welcome->min)) {
    ws->Close();
    return zum::Fail(fmt::format(texts::kTooOld, version::Version(), welcome->min));
  }
  if (!welcome->username.empty()) {
    if (deps_.bind_account) deps_.bind_account(welcome->username);
    if (!welcome->name.empty() && deps_.bind_account_name) deps_.bind_account_name(welcome->name);
    IdentityHook hook;
    {
      std::lock_guard lk(mu_);
      hook = on_identity_;
    }
    if (hook) hook(welcome->username, welcome->name);
  }

  {
    std::lock_guard lk(mu_);
    conn_ = ws;
  }
  Frame autoConn;
  autoConn.type = "conn-auto";
  if (auto st = Write(autoConn); !st) {
    close();
    return st;
  }
  return {};
}

void Client::readLoop(std::shared_ptr<sys::WebSocket> ws, zum::Context done) {
  for (;;) {
    auto m = ws->Read();
    if (!m) break;
    ui::AddBytesDown(static_cast<int64_t>(m->data.size()));
    auto f = DecodeFrame(m->data);
    if (!f) continue;
    // A frame whose handling throws is skipped like one that does not decode.
    bool last = false;
    try {
      last = handleFrame(*f);
    } catch (...) {
    }
    if (last) break;
  }
  close();
  done.Cancel();
}

void Client::heartbeatLoop(zum::Context done) {
  Frame ping;
  ping.type = "ping";
  for (;;) {
    if (!done.Sleep(deps_.timings.heartbeat)) return;
    last_ping_.store(nowNanos());
    if (!Write(ping)) return;
  }
}

bool Client::handleFrame(const Frame& f) {
  const std::string& type = f.type;
  if (type == "kick") {
    ui::SetSessionState(ui::Session::kUnconfirmed);
    if (on_kick_) on_kick_(f.error);
    return true;
  }
  if (type == "ping") {
    Frame pong;
    pong.type = "pong";
    (void)Write(pong);
  } else if (type == "pong") {
    if (int64_t sent = last_ping_.load(); sent > 0) ui::SetRTT((nowNanos() - sent) / 1000000);
  } else if (type == "notify") {
    if (f.op == "connected") {
      ui::SetSessionState(ui::Session::kConnected);
      ui::Plainf(texts::kNotifyConnected);
    }
  } else if (type == "cap-req") {
    if (auto st = tasks_.Spawn([this, f] { handleCapReq(f); }); !st) answerCapReq(f, std::unexpected(st.error()));
  } else if (type == "conn-req") {
    if (auto st = tasks_.Spawn([this, f] { handleConnReq(f); }); !st) answerConnReq(f, false, st.error().message);
  } else if (type == "cap-resp") {
    // Replies to requests this client sent; it sends none, so there is nobody to hand it to.
  } else if (type.starts_with("proxy-")) {
    if (deps_.proxy && (type == "proxy-open" || type == "proxy-http" || type == "proxy-body" || type == "proxy-req-end" ||
                        type == "proxy-data" || type == "proxy-end")) {
      deps_.proxy->HandleFrame(*this, f);
    }
  }
  return false;
}

void Client::handleCapReq(const Frame& f) {
  std::string summary = deps_.op_summary ? deps_.op_summary(f.op, f.payload) : std::string();
  if (!summary.empty()) ui::Plainf(texts::kCapSummary, summary);
  answerCapReq(f, deps_.handle ? deps_.handle(f.op, f.payload) : zum::Fail(texts::kUnknownOp + text::Quote(f.op)));
}

void Client::answerCapReq(const Frame& f, const zum::Result<std::string>& result) {
  Frame resp;
  resp.type = "cap-resp";
  resp.id = f.id;
  if (!result) {
    resp.error = result.error().message;
    (void)Write(resp);
    ui::Plainf(texts::kCapFailed, result.error().message);
    return;
  }
  resp.resp = *result;
  (void)Write(resp);
  ui::Plainf(texts::kCapOk, deps_.result_summary ? deps_.result_summary(f.op, *result) : std::string());
}

void Client::handleConnReq(const Frame& f) {
  const auto limit = deps_.timings.prompt;
  bool ok = false;
  std::string refusal;
  auto asked = ui::RequestConfirm(texts::kConnQuestion, limit);
  if (asked.handled) {
    ok = asked.accepted;
    if (!ok) {
      ui::Plainf(texts::kConnRefusedLine);
      refusal = texts::kConnRefused;
    }
  } else {
    ui::Plainf(texts::kConnPrompt, texts::kConnQuestion);
    // A one-place queue between the reading task and this one. The reading task may stay
    // blocked on standard input for good, which nothing can interrupt: it is the one task
    // without an owner to wait for it, and it holds nothing but the queue and the reader.
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::string> line;
    };
    auto slot = std::make_shared<Slot>();
    auto reader = deps_.read_line ? deps_.read_line : std::function<std::optional<std::string>()>(readStdinLine);
    try {
      std::thread([slot, reader] {
        std::string line(text::Trim(reader().value_or("")));
        {
          std::lock_guard lk(slot->mu);
          slot->line = std::move(line);
        }
        slot->cv.notify_all();
      }).detach();
    } catch (const std::exception&) {
      slot->line = "";  // no thread to read with: as a failed read
    }
    std::unique_lock lk(slot->mu);
    if (slot->cv.wait_for(lk, limit, [&] { return slot->line.has_value(); })) {
      ok = *slot->line == "y" || *slot->line == "Y";
      if (!ok) {
        ui::Plainf(texts::kConnRefusedLine);
        refusal = texts::kConnRefused;
      }
    } else {
      ui::Plainf(texts::kConnTimeoutLine);
      refusal = texts::kConnTimeout;
    }
  }
  answerConnReq(f, ok, refusal);
}

void Client::answerConnReq(const Frame& f, bool ok, const std::string& refusal) {
  Frame ack;
  ack.type = "conn-ack";
  ack.id = f.id;
  ack.ok = ok;
  ack.error = refusal;
  (void)Write(ack);
  ui::SetSessionState(ok ? ui::Session::kConnected : ui::Session::kUnconfirmed);
}

zum::Status Client::Write(const Frame& f) {
  auto text = EncodeFrame(f);
  if (!text) return std::unexpected(text.error());
  std::lock_guard lk(mu_);
  if (!conn_) return zum::Fail(texts::kNotConnected);
  if (auto st = conn_->SendText(*text); !st) return st;
  ui::AddBytesUp(kFrameBytes);
  return {};
}

void Client::close() {
  std::lock_guard lk(mu_);
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
  if (deps_.proxy) deps_.proxy->ConnectionClosed();
}

void Client::notifyConnState(bool up) {
  ConnStateHook hook;
  {
    std::lock_guard lk(mu_);
    hook = on_conn_state_;
  }
  if (hook) hook(up);
}

}  // namespace tunnel
