/*
 * Runs a small HTTP and WebSocket server on the loopback address, through which a browser page
 * acts as the program's window. A connection starts as an HttpSession, which answers one request
 * from memory or hands its socket to a WsSession. That session must present the secret from the
 * URL before its calls reach the bound methods, which run on other threads and reply through the
 * io thread. Once that thread runs, the session set is touched only there, while state shared with
 * callers sits behind mu_. Quit only wakes Wait, and Wait then tears the server down.
 */
#include "pkg/webwin/bridge.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/base/taskgroup.h"
#include "pkg/base/text.h"
#include "pkg/sys/instance.h"
#include "pkg/sys/random.h"
#include "pkg/sys/shell.h"
#include "pkg/webwin/shim.h"

namespace webwin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A name that is missing or bound to an empty function gives an error, as does a std::exception
// thrown by the method, so neither escapes into the calling thread. Arguments that are not an
// array are replaced by an empty one, so a method can rely on getting an array.
zum::Result<Json> Invoke(const std::map<std::string, Method>& methods, const std::string& name, const Json& args) {
  auto it = methods.find(name);
  if (it == methods.end() || !it->second) return zum::Fail("unknown method " + name);
  try {
    return it->second(args.is_array() ? args : Json::array());
  } catch (const std::exception& e) {
    return zum::Fail(name + ": " + e.what());
  }
}

namespace {

// Differences are gathered over the whole length instead of stopping at the first one, so the time
// taken does not tell how many leading characters matched. Only a length mismatch returns early.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string contentType(const std::string& path) {
  auto ends = [&](const char* ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// Invalid UTF-8 is replaced; with the library's default handler dump would throw on it, and
// replies are built outside the try block of Invoke.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The start page with the window's title in its <title>, so that the browser window shows it
// from the first paint; a page without a <title> is served as it is.
std::string withTitle(std::string html, const std::string& title) {
  if (title.empty()) return html;
  size_t open = html.find("<title>");
  if (open == std::string::npos) return html;
  // Skips the 7 characters of "<title>", so that only the text between the tags is replaced.
  open += 7;
  size_t close = html.find("</title>", open);
  if (close == std::string::npos) return html;
  return html.replace(open, close - open, text::EscapeHTML(title));
}

// The shim with the window's size limits, which it keeps by resizing its window back.
std::string shimFor(const Options& o) {
  Json limits = {{"minWidth", o.minWidth}, {"minHeight", o.minHeight}, {"maxWidth", o.maxWidth}, {"maxHeight", o.maxHeight}};
  std::string shim = kShim;
  const std::string mark = "/*LIMITS*/null";
  // The mark includes its null, so the whole expression becomes the JSON object. A shim without
  // the mark is served unchanged.
  if (size_t at = shim.find(mark); at != std::string::npos) shim.replace(at, mark.size(), dump(limits));
  return shim;
}

class BridgeImpl;

// One WebSocket connection, used on the io thread only. Each pending handler holds a shared_ptr to
// the session, so it stays alive until its last operation completes, even after it has left the
// bridge's set.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket s, BridgeImpl* b) : ws_(std::move(s)), bridge_(b), helloTimer_(ws_.get_executor()) {}
  void Run(http::request<http::string_body> req);
  void Send(std::string text);
  void Close();
  bool Authed() const { return authed_; }

 private:
  void read();
  void onMessage(std::string text);
  void write();
  void ended();
  websocket::stream<beast::tcp_stream> ws_;
  BridgeImpl* bridge_;
  asio::steady_timer helloTimer_;
  beast::flat_buffer buf_;
  // The front entry is the message being written; the ones behind it wait, since a WebSocket
  // stream allows one write at a time.
  std::deque<std::string> out_;
  bool authed_ = false, closing_ = false, ended_ = false;
};

class BridgeImpl : public Bridge {
 public:
  BridgeImpl(const Options& o, BridgeConfig cfg)
      : opts_(o), cfg_(std::move(cfg)), io_(std::make_shared<asio::io_context>()), acceptor_(*io_), grace_(*io_) {
    if (!cfg_.openWindow)
      cfg_.openWindow = [size = sys::WindowSize{o.width, o.height}](const std::string& url) { return sys::OpenAppWindow(url, size); };
    // The title goes into the bridge's own copy of the page once, so "/" and "/index.html" both
    // serve it and the caller's options stay as they were.
    if (auto it = opts_.assets.find("index.html"); it != opts_.assets.end()) it->second = withTitle(it->second, o.title);
    shim_ = shimFor(o);
  }
  ~BridgeImpl() override { stopServing(); }

  // Everything the handlers read (secret, port, host) is set before the io thread starts, so they
  // can read it without a lock. Binding to port 0 lets the system choose a free port, which is
  // then read back for the address and the Host check.
  zum::Status Listen() {
    auto secret = sys::RandomHex(32);
    if (!secret) return std::unexpected(secret.error());
    secret_ = *secret;
    try {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      acceptor_.open(ep.protocol());
      acceptor_.bind(ep);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception& e) {
      return zum::Fail(std::string("page bridge: ") + e.what());
    }
    host_ = "127.0.0.1:" + std::to_string(port_);
    accept();
    // accept() has already queued work, without which run() would return at once. The thread holds
    // its own reference to the io context.
    thread_ = std::thread([io = io_] { io->run(); });
    return zum::Ok();
  }

  // The secret sits in the fragment, which browsers do not send in requests; the page has to read
  // it and present it over the WebSocket.
  std::string URL() const override { return "http://" + host_ + "/#s=" + secret_; }
  int Port() const override { return port_; }

  // Can be called from other threads, since the sending is posted to the io thread. Events are not
  // kept: a page that has not presented the secret by then misses them.
  void Emit(const std::string& event, const Json& data) override {
    Json msg = {{"type", "event"}, {"name", event}, {"data", data}};
    broadcast(dump(msg));
  }

  // Asks a connected page to show itself, or opens a window when there is none. The lock is
  // released before openWindow runs, so a slow launch does not hold up PageUp on the io thread.
  void Show() override {
    bool open;
    {
      std::lock_guard lk(mu_);
      hidden_ = false;
      open = pages_ > 0;
      // A window asked for and not connected yet is not asked for again at once.
      if (!open && launched_ && std::chrono::steady_clock::now() - launchedAt_ < std::chrono::seconds(10)) return;
      if (!open) launched_ = true, launchedAt_ = std::chrono::steady_clock::now();
    }
    if (open) {
      broadcast(dump(Json{{"type", "show"}}));
      return;
    }
    (void)cfg_.openWindow(URL());
  }

  // hidden_ is set before the page is told, so a page that disconnects in response is not taken
  // for a window the user closed.
  void Hide() override {
    {
      std::lock_guard lk(mu_);
      hidden_ = true;
    }
    broadcast(dump(Json{{"type", "hide"}}));
  }

  // A browser window cannot be raised or pinned from its page: showing it focuses it.
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}

  // Only sets the flag and wakes Wait, so it can be called on the io thread or from a bound
  // method, where joining that thread or waiting for the calls would block on itself.
  void Quit() override {
    {
      std::lock_guard lk(mu_);
      quitting_ = true;
    }
    cv_.notify_all();
  }

  zum::Status MessageDialog(DialogKind kind, const std::string& title, const std::string& message, const std::string& button) override {
    return sys::ShowMessage(title, message, kind == DialogKind::Error ? sys::BoxKind::Error : sys::BoxKind::Info, button);
  }

  // The shut-down callback runs before serving stops, so it can still emit events to the page. As
  // this joins the io thread and waits for bound methods, it must not be called from either.
  void Wait() override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return quitting_; });
    }
    if (opts_.onShutdown) opts_.onShutdown(*this);
    stopServing();
  }

  // Called on the io thread.
  void PageUp() {
    // Clearing launched_ lets a later Show open a new window as soon as this page is gone, without
    // waiting out the ten seconds.
    std::lock_guard lk(mu_);
    ++pages_;
    launched_ = false;
    grace_.cancel();
  }
  void PageDown() {
    bool watch;
    {
      std::lock_guard lk(mu_);
      --pages_;
      // Only the last page leaving starts the wait. If a reload connects before the old page
      // drops, the count goes 1, 2, 1 and no timer is set.
      watch = pages_ == 0 && !hidden_ && !quitting_;
    }
    if (!watch) return;
    // A reload reconnects within the grace time; otherwise the user closed the window.
    grace_.expires_after(cfg_.closeGrace);
    // Setting a new expiry or cancelling completes an earlier wait with an error, which is ignored
    // here, so an outdated wait does not close the window.
    grace_.async_wait([self = this](beast::error_code ec) {
      if (ec) return;
      self->windowClosed();
    });
  }

  void Call(std::shared_ptr<WsSession> session, Json id, std::string method, Json args) {
    // Calls run concurrently, each on a thread of its own that the bridge waits for when it
    // stops; the reply goes back through the io thread.
    auto reply = [session, id, io = io_](const zum::Result<Json>& r) {
      Json msg = {{"type", "result"}, {"id", id}};
      if (r) msg["result"] = *r;
      else msg["error"] = r.error().message;
      asio::post(*io, [session, text = dump(msg)]() mutable { session->Send(std::move(text)); });
    };
    auto st = calls_.Spawn([this, reply, method = std::move(method), args = std::move(args)] {
      reply(Invoke(opts_.methods, method, args));
    });
    // When no thread could be started the page still gets an answer, carrying the spawn error.
    if (!st) reply(std::unexpected(st.error()));
  }

  bool CheckSecret(std::string_view s) const { return sameSecret(s, secret_); }
  const std::string& Host() const { return host_; }
  const Options& Opts() const { return opts_; }
  const std::string& Shim() const { return shim_; }
  std::set<std::shared_ptr<WsSession>>& Sessions() { return sessions_; }

 private:
  // The state is checked again because a page may have connected, or Hide or Quit been called,
  // after the timer fired. The lock is not held during onBeforeClose, which may itself call Show,
  // Hide or Quit. A true result keeps the program running as hidden; without a callback the
  // window's closing quits.
  void windowClosed() {
    {
      std::lock_guard lk(mu_);
      if (pages_ > 0 || hidden_ || quitting_) return;
    }
    bool keep = opts_.onBeforeClose ? opts_.onBeforeClose(*this) : false;
    if (keep) {
      std::lock_guard lk(mu_);
      hidden_ = true;
      return;
    }
    Quit();
  }

  void broadcast(std::string text) {
    asio::post(*io_, [this, text = std::move(text)] {
      for (const auto& s : sessions_)
        if (s->Authed()) s->Send(text);
    });
  }

  void accept();
  void stopServing() {
    // Wait and the destructor both come here; the exchange makes the second call return at once.
    if (stopped_.exchange(true)) return;
    asio::post(*io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      grace_.cancel();
      // Close only starts an asynchronous close, so ended() cannot erase from the set during this
      // loop.
      for (const auto& s : sessions_) s->Close();
      sessions_.clear();
      // Sessions get a moment to send their close frames.
      auto stop = std::make_shared<asio::steady_timer>(*io_, std::chrono::milliseconds(200));
      // Stopping ends run() even when some operations are still pending, so the join below does
      // not depend on the pages answering. The handler holds the timer, which would otherwise be
      // destroyed and cancelled at once.
      stop->async_wait([stop, io = io_](beast::error_code) { io->stop(); });
    });
    // There is no thread to join when Listen failed before starting one.
    if (thread_.joinable()) thread_.join();
    // Bound methods use opts_ through this object, so they must finish before its members go.
    calls_.Wait();
  }

  Options opts_;
  BridgeConfig cfg_;
  // Declared before acceptor_ and grace_, which are built from it. It is shared because the thread
  // and the reply functions hold it too.
  std::shared_ptr<asio::io_context> io_;
  tcp::acceptor acceptor_;
  asio::steady_timer grace_;
  std::thread thread_;
  std::string secret_, host_, shim_;
  int port_ = 0;
  std::set<std::shared_ptr<WsSession>> sessions_;  // io thread only
  std::atomic<bool> stopped_{false};
  zum::TaskGroup calls_;  // bound methods under way

  // Guards the page count, the three flags and launchedAt_ below.
  std::mutex mu_;
  std::condition_variable cv_;
  int pages_ = 0;  // connections that presented the secret
  bool hidden_ = false, quitting_ = false, launched_ = false;
  std::chrono::steady_clock::time_point launchedAt_;
};

// Serves a single request per connection: the response turns keep-alive off and the sending side
// is shut down after it, unless the request is an upgrade and the socket moves on to a WsSession.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket s, BridgeImpl* b) : stream_(std::move(s)), bridge_(b) {}
  void Run() {
    // One deadline for both the read and the reply, as it is not renewed in between.
    stream_.expires_after(std::chrono::seconds(30));
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return;
    auto req = parser_->release();
    // The Host check keeps other sites (DNS rebinding) out; Origin keeps other pages out.
    if (req[http::field::host] != bridge_->Host()) return reply(http::status::forbidden, "text/plain", "forbidden", req);
    auto origin = req[http::field::origin];
    bool foreign = !origin.empty() && origin != "http://" + bridge_->Host();
    if (websocket::is_upgrade(req)) {
      // Plain requests may lack an Origin, since browsers omit it on ordinary page loads, but an
      // upgrade must carry the bridge's own.
      if (foreign || origin.empty() || req.target() != "/ws") return reply(http::status::forbidden, "text/plain", "forbidden", req);
      stream_.expires_never();
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), bridge_);
      // Added before Run so that broadcasts and stopServing can reach the session; ended() removes
      // it again.
      bridge_->Sessions().insert(ws);
      ws->Run(std::move(req));
      return;
    }
    if (foreign) return reply(http::status::forbidden, "text/plain", "forbidden", req);
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return reply(http::status::method_not_allowed, "text/plain", "method not allowed", req);
    std::string path(req.target());
    if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    if (path == "/zum.js") return reply(http::status::ok, "text/javascript; charset=utf-8", bridge_->Shim(), req);
    // The name is only a key in the asset map and never a file path: "/index.html?x=1" looks up
    // "index.html", and "/../etc/passwd" looks up "../etc/passwd", which is not found unless an
    // asset has that key.
    std::string name = path == "/" ? "index.html" : path.substr(1);
    const auto& assets = bridge_->Opts().assets;
    auto it = assets.find(name);
    if (it == assets.end()) return reply(http::status::not_found, "text/plain", "not found", req);
    reply(http::status::ok, contentType(name), it->second, req);
  }

  void reply(http::status st, const std::string& type, std::string body, const http::request<http::string_body>& req) {
    auto res = std::make_shared<http::response<http::string_body>>(st, req.version());
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    // The page must not be framed by another site (its buttons pair this computer).
    res->set("X-Frame-Options", "DENY");
    res->set("Content-Security-Policy", "frame-ancestors 'none'");
    res->keep_alive(false);
    if (req.method() != http::verb::head) res->body() = std::move(body);
    res->prepare_payload();
    // async_write refers to the response until it completes, so the handler holds it along with
    // the session.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    });
  }

  beast::tcp_stream stream_;
  BridgeImpl* bridge_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Each accepted connection queues the next accept. Closing the acceptor in stopServing completes
// the pending one with an error, which ends the chain.
void BridgeImpl::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<HttpSession>(std::move(s), this)->Run();
    accept();
  });
}

void WsSession::Run(http::request<http::string_body> req) {
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Messages are limited to 1 MiB; a larger one fails the read and ends the session.
  ws_.read_message_max(1 << 20);
  ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
    if (ec) return self->ended();
    // The page must present the secret promptly.
    self->helloTimer_.expires_after(std::chrono::seconds(10));
    self->helloTimer_.async_wait([self](beast::error_code ec) {
      if (!ec && !self->authed_) self->Close();
    });
    self->read();
  });
}

void WsSession::read() {
  ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->ended();
    std::string text = beast::buffers_to_string(self->buf_.data());
    // The buffer is emptied before the next read, which would otherwise append its message to this
    // one.
    self->buf_.consume(self->buf_.size());
    self->onMessage(std::move(text));
    if (!self->closing_) self->read();
  });
}

void WsSession::onMessage(std::string text) {
  // Exceptions are off, so text that is not JSON gives a discarded value, which the is_object()
  // checks below turn away.
  Json msg = Json::parse(text, nullptr, false);
  if (!authed_) {
    // Indexing a missing "secret" yields null, so the string check covers absence as well. A wrong
    // first message closes the connection, while an unsuitable one after the hello is just
    // ignored.
    if (!msg.is_object() || msg.value("type", "") != "hello" || !msg["secret"].is_string() ||
        !bridge_->CheckSecret(msg["secret"].get<std::string>()))
      return Close();
    authed_ = true;
    helloTimer_.cancel();
    // Counted before "ready" is sent, so a page that has read "ready" is already known to Show.
    bridge_->PageUp();
    Send(dump(Json{{"type", "ready"}}));
    return;
  }
  if (!msg.is_object() || msg.value("type", "") != "call" || !msg["method"].is_string()) return;
  bridge_->Call(shared_from_this(), msg.value("id", Json()), msg["method"].get<std::string>(), msg.value("args", Json::array()));
}

void WsSession::Send(std::string text) {
  if (closing_ || ended_) return;
  out_.push_back(std::move(text));
  // A size of 1 means nothing was being written; otherwise the running write picks this message up
  // when it completes.
  if (out_.size() == 1) write();
}

void WsSession::write() {
  ws_.text(true);
  // The buffer points into the front string, so that string stays queued until the write
  // completes. Adding to the back of a deque does not move it.
  ws_.async_write(asio::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->ended();
    self->out_.pop_front();
    if (!self->out_.empty() && !self->closing_) self->write();
  });
}

void WsSession::Close() {
  if (closing_ || ended_) return;
  closing_ = true;
  helloTimer_.cancel();
  ws_.async_close(websocket::close_reason(websocket::close_code::policy_error),
                  [self = shared_from_this()](beast::error_code) { self->ended(); });
}

// A failed read, a failed write and a finished close can all lead here; ended_ makes the clean-up
// run once, so each PageUp is matched by at most one PageDown. The handler's own reference keeps
// the session alive through the erase.
void WsSession::ended() {
  if (ended_) return;
  ended_ = true;
  helloTimer_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
  bridge_->Sessions().erase(shared_from_this());
  if (authed_) bridge_->PageDown();
}

}  // namespace

// Fails when no secret or port could be had. Otherwise the page can connect from here on, even
// before Show.
zum::Result<std::unique_ptr<Bridge>> Bridge::Start(const Options& opts, BridgeConfig cfg) {
  auto b = std::make_unique<BridgeImpl>(opts, std::move(cfg));
  if (auto st = b->Listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Bridge>(std::move(b));
}

// Takes the instance lock, starts the bridge and blocks until Quit. A launch that a running
// instance has taken over counts as success and starts no bridge.
zum::Status Run(Options opts) {
  // Launches that arrive before the window is up wait for it (or for a failed start).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void Open() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  std::unique_ptr<sys::InstanceLock> lock;  // released after the gate opened
  // Opens the gate on every return path, so a second launch waiting for a start that failed is not
  // left blocked.
  struct OpenOnExit {
    std::shared_ptr<Gate> g;
    ~OpenOnExit() { g->Open(); }
  } openOnExit{gate};

  if (!opts.singleInstanceId.empty()) {
    auto onSecond = opts.onSecondInstance;
    // Captures copies of the callback and the gate, so it does not depend on the local variables
    // of Run.
    auto l = sys::AcquireInstance(opts.singleInstanceId, opts.args, [onSecond, gate](sys::SecondLaunch launch) {
      {
        std::unique_lock lk(gate->mu);
        gate->cv.wait(lk, [&] { return gate->open; });
      }
      if (onSecond) onSecond(launch.args, launch.cwd);
    });
    if (!l) return std::unexpected(l.error());
    if (!*l) return zum::Ok();  // the running instance took this launch
    lock = std::move(*l);
  }
  auto bridge = Bridge::Start(opts);
  if (!bridge) return std::unexpected(bridge.error());
  Bridge& b = **bridge;
  if (opts.onStartup) opts.onStartup(b);
  // Opened after onStartup, so a second launch is handled only once the program has set itself up.
  gate->Open();
  if (!opts.startHidden) b.Show();
  b.Wait();
  return zum::Ok();
}

}  // namespace webwin
