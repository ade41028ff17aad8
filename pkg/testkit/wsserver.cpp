// The WebSocket test server on Boost.Beast: one I/O thread runs every socket operation;
// the test's calls post work there and wait for it with a time limit.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/testkit/testkit.h"

namespace testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A wait that passes this limit makes onIo return false; it does not cancel the operation, which
// may still complete later.
constexpr auto kOpLimit = std::chrono::seconds(5);

// Runs an operation on the I/O thread and waits (with a limit) for it to call done.
// The I/O context outlives every peer that a test may still hold; once the server has
// stopped, operations fail at once instead of waiting for a thread that is gone.
struct Io {
  asio::io_context ctx;
  // Impl::Stop sets this after the script threads are joined and before it lets ctx run out of
  // work, so operations of the scripts still get their answers.
  std::atomic<bool> down{false};
};

// start runs on the I/O thread and gets a callback, done(ok), which it may call at once (Drop) or
// from a later completion handler (Accept). The result is true only when done(true) came within
// kOpLimit. Must not be called on the I/O thread itself: it would block the one thread that can
// run the posted work.
template <class F>
bool onIo(Io& io, F start) {
  if (io.down) return false;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
  };
  // Shared with the callback, not on this stack frame: after a timeout onIo has returned, but a
  // late done still locks mu and writes here.
  auto st = std::make_shared<State>();
  asio::post(io.ctx, [st, start = std::move(start)]() mutable {
    start([st](bool ok) {
      {
        std::lock_guard lk(st->mu);
        st->done = true;
        st->ok = ok;
      }
      st->cv.notify_all();
    });
  });
  std::unique_lock lk(st->mu);
  st->cv.wait_for(lk, kOpLimit, [&] { return st->done; });
  return st->done && st->ok;
}

// One client connection. The test's threads use the public calls; socket work goes through onIo,
// and the results of reading come back through the members that mu_ guards. Each pending operation
// holds a shared_ptr to the peer or, in send and Close, is waited for by a caller that does, so a
// handler finds it alive.
class Peer final : public WsPeer, public std::enable_shared_from_this<Peer> {
 public:
  Peer(std::shared_ptr<Io> io, tcp::socket socket) : io_(std::move(io)), ws_(std::move(socket)) {}

  // I/O thread: reads the upgrade request, then calls arrived.
  void Start(std::function<void(std::shared_ptr<Peer>)> arrived) {
    auto self = shared_from_this();
    http::async_read(ws_.next_layer(), buf_, req_, [self, arrived](error_code ec, size_t) {
      if (ec) return self->markEnded();
      arrived(self);
    });
  }

  // Called from arrived before the peer is handed to a script or to NextPeer, which is why Index
  // reads index_ without a lock.
  void SetIndex(int i) { index_ = i; }
  int Index() const override { return index_; }
  // req_ is complete before the peer reaches the test and is not changed afterwards, so Target and
  // Header take no lock. Header gives an empty string both for a missing field and for an empty
  // one.
  std::string Target() const override { return std::string(req_.target()); }
  std::string Header(std::string_view name) const override {
    auto it = req_.find(name);
    return it == req_.end() ? std::string() : std::string(it->value());
  }

  bool Accept() override {
    auto self = shared_from_this();
    return onIo(*io_, [self](auto done) {
      self->ws_.async_accept(self->req_, [self, done](error_code ec) {
        // The first read is started before done, so when Accept returns true the peer is already
        // listening. That pending read also lets Beast answer pings and notice a close.
        if (!ec) self->readNext();
        done(!ec);
      });
    });
  }

  void Refuse(int status, std::string_view body) override {
    auto self = shared_from_this();
    // Shared because async_write only refers to the response, which must live until the handler
    // has run, even if Refuse stops waiting earlier.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), req_.version());
    res->body() = std::string(body);
    res->keep_alive(false);
    res->prepare_payload();
    onIo(*io_, [self, res](auto done) {
      // Written to the layer below the WebSocket stream: no handshake has taken place, so the
      // answer is plain HTTP. The socket is closed and the peer marked ended whether or not the
      // write succeeded.
      http::async_write(self->ws_.next_layer(), *res, [self, res, done](error_code ec, size_t) {
        self->closeSocket();
        self->markEnded();
        done(!ec);
      });
    });
  }

  bool SendText(std::string_view text) override { return send(text, false); }
  bool SendBinary(std::string_view bytes) override { return send(bytes, true); }

  bool Close(int code, std::string_view reason) override {
    auto self = shared_from_this();
    // The close reason owns a copy of the text. A close frame carries at most 125 bytes of
    // payload, 2 of them for the code, which leaves 123 for the reason.
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
    return onIo(*io_, [self, cr](auto done) {
      self->ws_.async_close(cr, [done](error_code ec) { done(!ec); });
    });
  }

  // Cuts the TCP connection without a close frame. After Accept, the pending read then fails and
  // its handler marks the peer ended.
  void Drop() override {
    auto self = shared_from_this();
    onIo(*io_, [self](auto done) {
      self->closeSocket();
      done(true);
    });
  }

  std::optional<WsMessage> Next(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !queue_.empty() || ended_; });
    // The queue is looked at before the end: messages that arrived before the connection ended are
    // still handed out one by one. An empty result means a timeout or an ended peer with nothing
    // left.
    if (queue_.empty()) return std::nullopt;
    WsMessage m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

  // The whole history as a copy; messages already taken by Next are still in it.
  std::vector<WsMessage> Received() const override {
    std::lock_guard lk(mu_);
    return all_;
  }

  bool WaitEnded(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return ended_; });
  }

  std::optional<WsClose> ClientClose() const override {
    std::lock_guard lk(mu_);
    return client_close_;
  }

  // I/O thread.
  void closeSocket() {
    // Errors are ignored since several paths may close the same socket, for example Drop and then
    // the read that fails because of it.
    error_code ig;
    auto& s = beast::get_lowest_layer(ws_).socket();
    s.shutdown(tcp::socket::shutdown_both, ig);
    s.close(ig);
  }

  void markEnded() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    // Wakes everyone, as Next and WaitEnded wait on the same condition variable.
    cv_.notify_all();
  }

 private:
  bool send(std::string_view data, bool binary) {
    auto self = shared_from_this();
    // A copy of the data, held by the write handler: asio::buffer does not own its bytes, and the
    // caller's view may be gone if the wait times out.
    auto buf = std::make_shared<std::string>(data);
    return onIo(*io_, [self, buf, binary](auto done) {
      self->ws_.binary(binary);
      self->ws_.async_write(asio::buffer(*buf), [buf, done](error_code ec, size_t) { done(!ec); });
    });
  }

  // The read loop: each completed read stores its message and starts the next one; an error ends
  // the loop and the peer.
  void readNext() {
    auto self = shared_from_this();
    ws_.async_read(rbuf_, [self](error_code ec, size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          std::lock_guard lk(self->mu_);
          const auto& r = self->ws_.reason();
          // Stored before markEnded, so a test woken by that call finds the client's code and
          // reason in place. Other errors, such as a reset, leave client_close_ empty.
          self->client_close_ = WsClose{static_cast<int>(r.code), std::string(r.reason.data(), r.reason.size())};
        }
        self->closeSocket();
        return self->markEnded();
      }
      {
        std::lock_guard lk(self->mu_);
        WsMessage m{beast::buffers_to_string(self->rbuf_.data()), !self->ws_.got_text()};
        self->all_.push_back(m);
        self->queue_.push_back(std::move(m));
      }
      // Beast appends to the buffer. Without this, "ab" followed by "cd" would be delivered as
      // "ab" and then "abcd".
      self->rbuf_.consume(self->rbuf_.size());
      self->cv_.notify_all();
      self->readNext();
    });
  }

  std::shared_ptr<Io> io_;  // before ws_: the socket goes first
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  beast::flat_buffer rbuf_;
  http::request<http::string_body> req_;
  int index_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsMessage> queue_;
  std::vector<WsMessage> all_;
  bool ended_ = false;
  std::optional<WsClose> client_close_;
};

}  // namespace

// Owns the I/O thread, the acceptor and the script threads. mu_ guards what both sides touch:
// stopped_, pending_, all_ and scripts_.
class WsServer::Impl {
 public:
  explicit Impl(Script script)
      : io_(std::make_shared<Io>()), work_(asio::make_work_guard(io_->ctx)), acceptor_(io_->ctx), script_(std::move(script)) {
    // Port 0 lets the system pick a free port. It is read back below before the thread starts, so
    // Port needs no lock.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_->ctx.run(); });
  }

  ~Impl() { Stop(); }

  // Only the first call does the work. It must not come from a script, since Stop joins the script
  // threads.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    onIo(*io_, [this](auto done) {
      error_code ig;
      acceptor_.close(ig);
      for (auto& p : live_) {
        if (auto sp = p.lock()) {
          // Closing the sockets makes pending reads fail, and markEnded wakes scripts that sit in
          // Next or WaitEnded; otherwise the join below could wait for them.
          sp->closeSocket();
          sp->markEnded();
        }
      }
      done(true);
    });
    std::vector<std::thread> scripts;
    {
      std::lock_guard lk(mu_);
      // Taken out under the lock but joined without it, so that a script may still call
      // Connections or Peers. No thread is added later: arrived returns once stopped_ is set.
      scripts.swap(scripts_);
    }
    for (auto& t : scripts) t.join();
    io_->down = true;
    // Without the work guard, run returns when the last handlers are done, and the I/O thread can
    // be joined.
    work_.reset();
    thread_.join();
  }

  int port_ = 0;

  // Null after the time limit or after Stop. With a script, peers never enter pending_, so this
  // only waits.
  std::shared_ptr<WsPeer> NextPeer(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return !pending_.empty() || stopped_; });
    if (pending_.empty()) return nullptr;
    auto p = pending_.front();
    pending_.pop_front();
    return p;
  }

  // Counts connections whose upgrade request was read, including those refused or ended since.
  int Connections() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(all_.size());
  }

  std::vector<std::shared_ptr<WsPeer>> Peers() const {
    std::lock_guard lk(mu_);
    return {all_.begin(), all_.end()};
  }

 private:
  void accept() {
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      error_code ig;
      socket.set_option(tcp::no_delay(true), ig);
      auto p = std::make_shared<Peer>(io_, std::move(socket));
      // Recorded before the request is read, so Stop can also close a client that has connected
      // but not yet sent it. The weak pointer does not keep the peer alive.
      live_.push_back(p);
      p->Start([this](std::shared_ptr<Peer> peer) { arrived(std::move(peer)); });
      accept();
    });
  }

  void arrived(std::shared_ptr<Peer> p) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // The position in all_, in order of completed requests: the first peer gets 0.
      p->SetIndex(static_cast<int>(all_.size()));
      all_.push_back(p);
      if (script_) {
        // Started under mu_, so Stop either finds this thread in scripts_ or has already set
        // stopped_. The captured p keeps the peer alive while the script runs.
        scripts_.emplace_back([script = script_, p] { script(*p); });
      } else {
        pending_.push_back(p);
      }
    }
    cv_.notify_all();
  }

  std::shared_ptr<Io> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  Script script_;
  std::thread thread_;
  std::vector<std::weak_ptr<Peer>> live_;  // I/O thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::deque<std::shared_ptr<Peer>> pending_;
  std::vector<std::shared_ptr<Peer>> all_;
  std::vector<std::thread> scripts_;
};

WsServer::WsServer(Script script) : impl_(std::make_shared<Impl>(std::move(script))) {}
WsServer::~WsServer() { impl_->Stop(); }
int WsServer::Port() const { return impl_->port_; }
std::string WsServer::HTTPBase() const { return "http://127.0.0.1:" + std::to_string(impl_->port_); }
std::string WsServer::URL(std::string_view path) const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port_) + std::string(path);
}
std::shared_ptr<WsPeer> WsServer::NextPeer(std::chrono::milliseconds timeout) { return impl_->NextPeer(timeout); }
int WsServer::Connections() const { return impl_->Connections(); }
std::vector<std::shared_ptr<WsPeer>> WsServer::Peers() const { return impl_->Peers(); }
void WsServer::Stop() { impl_->Stop(); }

}  // namespace testkit
