// WebSocket client on Boost.Beast. Every stream operation runs on the connection's own
// I/O thread; the public calls post work there and wait for its completion, which keeps
// Beast's one-read/one-write rule and lets Close() cut a blocked read from any thread.
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "pkg/base/text.h"
#include "pkg/sys/websocket.h"

namespace sys {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Bounds the closing handshake, both in Beast's own timeout and in close_timer_; the destructor
// waits slightly longer.
constexpr auto kCloseWait = std::chrono::seconds(1);

// Beast fails the whole connection on a text message that is not UTF-8, where the reader
// should get the message and skip it (as the Windows client lets it). This layer, between the
// WebSocket and the byte stream, marks every incoming text frame as binary, so that Beast
// leaves its bytes alone, and remembers which messages came as text. The upgrade answer passes
// through untouched; writes pass through.
template <class Next>
class TextAsBinary {
 public:
  using executor_type = typename Next::executor_type;

  // The arguments go straight to the wrapped stream, so the WebSocket stream can be built from an
  // io_context, with a TLS context where Next is an SSL stream.
  template <class... Args>
  explicit TextAsBinary(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    // The handler is wrapped so that the bytes are scanned, and changed where needed, before Beast
    // sees them. buffers is captured by value: that copies the descriptors, not the memory they
    // point to. Only the first n bytes are new, and they may span several buffers, hence the
    // countdown in left.
    next_.async_read_some(buffers, [this, buffers, h = std::forward<Handler>(handler)](error_code ec, size_t n) mutable {
      size_t left = n;
      for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
        asio::mutable_buffer b = *it;
        size_t k = std::min(left, b.size());
        scan(static_cast<unsigned char*>(b.data()), k);
        left -= k;
      }
      std::move(h)(ec, n);
    });
  }

  // Whether the oldest message that Beast has not yet handed out came as text.
  bool TakeText() {
    // Must be called once per finished data message, in order, or later messages get the wrong
    // kind. finishRead does so.
    if (text_.empty()) return false;
    bool t = text_.front();
    text_.pop_front();
    return t;
  }

 private:
  // kUpgrade is left once, at the end of the HTTP answer. After that, kHeader and kPayload take
  // turns, except that a frame without payload leads straight to the next header.
  enum class Phase { kUpgrade, kHeader, kPayload };

  // A read may end anywhere, even inside a frame header, so all progress lives in members and the
  // next call goes on from there. Payload is skipped in one stride; other bytes go through step
  // one at a time.
  void scan(unsigned char* p, size_t n) {
    while (n > 0) {
      if (phase_ == Phase::kPayload) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, left_));
        p += k;
        n -= k;
        left_ -= k;
        if (left_ == 0) phase_ = Phase::kHeader;
        continue;
      }
      step(*p++);
      --n;
    }
  }

  // Takes the byte by reference, because changing a frame's type means writing into Beast's read
  // buffer.
  void step(unsigned char& c) {
    if (phase_ == Phase::kUpgrade) {
      // The answer's header ends with an empty line.
      static constexpr char kEnd[] = "\r\n\r\n";
      // matched_ is also the index of the next expected byte. On a mismatch, a '\r' counts as a
      // new start: in "\r\r\n\r\n" the second '\r' keeps the count at 1, and the rest brings it to
      // 4.
      matched_ = c == static_cast<unsigned char>(kEnd[matched_]) ? matched_ + 1 : (c == '\r' ? 1 : 0);
      if (matched_ == 4) phase_ = Phase::kHeader;
      return;
    }
    // The low four bits of a frame's first byte are its opcode, the high four its flags. Text
    // becomes binary with the flags kept: 0x81 turns into 0x82. Continuation and control frames
    // add nothing to text_, so a message in many fragments still has one entry.
    if (have_ == 0) {
      unsigned op = c & 0x0f;
      if (op == 1) {
        c = static_cast<unsigned char>((c & 0xf0) | 2);
        text_.push_back(true);
      } else if (op == 2) {
        text_.push_back(false);
      }
    }
    head_[have_++] = c;
    // The second byte tells how long the header is. A length of 126 means two more length bytes,
    // 127 means eight, and a set top bit adds a four-byte mask. So 0x7e gives need_ 4, and the
    // largest header is 2 + 8 + 4 = 14 bytes, the size of head_.
    if (have_ == 2) {
      unsigned len = head_[1] & 0x7f;
      need_ = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((head_[1] & 0x80) ? 4 : 0);
    }
    if (have_ < need_) return;
    unsigned len = head_[1] & 0x7f;
    uint64_t payload = len;
    if (len >= 126) {
      payload = 0;
      // Extended lengths come with the highest byte first: 0x01 0x00 gives 1 << 8 | 0 = 256.
      for (size_t i = 2; i < (len == 126 ? 4u : 10u); ++i) payload = payload << 8 | head_[i];
    }
    have_ = 0;
    need_ = 2;
    left_ = payload;
    // With an empty payload the phase stays kHeader, since no payload byte would come to end
    // kPayload.
    if (left_ > 0) phase_ = Phase::kPayload;
  }

  Next next_;
  Phase phase_ = Phase::kUpgrade;
  unsigned matched_ = 0;  // bytes of the empty line seen in a row
  unsigned char head_[14] = {};
  size_t have_ = 0, need_ = 2;
  uint64_t left_ = 0;      // payload bytes still to pass
  std::deque<bool> text_;  // per data message not yet handed out: came as text
};

// Beast finds these two overloads by argument type when it shuts down the stream below the
// WebSocket. The using declaration adds Beast's own versions, so the call works for plain TCP and
// for TLS.
template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBinary<Next>& s, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, TextAsBinary<Next>& s, error_code& ec) {
  using websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <bool Secure>
class BeastSocket final : public WebSocket {
  using Lowest = beast::tcp_stream;
  using Next = std::conditional_t<Secure, beast::ssl_stream<Lowest>, Lowest>;

 public:
  // The work guard keeps run() from returning while nothing is pending. The thread starts last,
  // when the stream and the timers it will use exist.
  BeastSocket() : work_(asio::make_work_guard(ioc_)) {
    if constexpr (Secure) {
      tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      error_code ec;
      // A failure to load the default paths is not reported here; with verify_peer set, a chain
      // that cannot be verified makes the handshake fail later.
      tls_->set_default_verify_paths(ec);
      tls_->set_verify_mode(asio::ssl::verify_peer);
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
    timer_.emplace(ioc_);
    close_timer_.emplace(ioc_);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~BeastSocket() override {
    Close();
    {
      // Give the close frame its short chance to leave and be answered.
      std::unique_lock lk(mu_);
      // Returns as soon as teardown has run, at once after a failed dial. The extra 100 ms let
      // close_timer_ fire first.
      cv_.wait_for(lk, kCloseWait + std::chrono::milliseconds(100), [&] { return torn_down_; });
    }
    // Beast's own timers may still be pending; nothing left is worth waiting for.
    asio::post(ioc_, [this] {
      teardown();
      // Makes run() return even with handlers pending. After the join no handler can run any more,
      // so the members may be destroyed.
      ioc_.stop();
    });
    thread_.join();
  }

  // Blocks until the chain startDial, upgrade has opened the connection or dialFailed has stored
  // an error. The URL is copied into the posted work.
  zum::Status Dial(const WebSocketURL& u, std::string_view url, std::chrono::milliseconds limit) {
    url_ = std::string(url);
    asio::post(ioc_, [this, u, limit] { startDial(u, limit); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return dial_done_; });
    if (!dial_error_.empty()) return zum::Fail(dial_error_);
    return {};
  }

  // Takes one sender at a time: write_done_ and write_ec_ have room for a single result, and Beast
  // allows one write in flight.
  zum::Status SendText(std::string_view text) override {
    auto buf = std::make_shared<std::string>(text);
    {
      std::lock_guard lk(mu_);
      if (closed_) return zum::Fail(kUseOfClosed);
      write_done_ = false;
    }
    asio::post(ioc_, [this, buf] {
      // Checked on the I/O thread, where these flags change. No message may follow a close frame,
      // so closing_ refuses the write too.
      if (!open_ || closing_) return finishWrite(asio::error::not_connected);
      writing_ = true;
      ws_->text(true);
      ws_->async_write(asio::buffer(*buf), [this, buf](error_code ec, size_t) {
        writing_ = false;
        finishWrite(ec);
      });
    });
    std::unique_lock lk(mu_);
    // Waiting for write_done_ alone is enough: if Close comes meanwhile, teardown closes the
    // socket and the write completes with an error.
    cv_.wait(lk, [&] { return write_done_; });
    if (write_ec_) return zum::Fail("websocket: write: " + write_ec_.message());
    return {};
  }

  // A deadline of zero or less waits without limit. A timeout costs the connection: the socket is
  // closed, and later reads fail. As with SendText, one call at a time.
  zum::Result<WebSocketMessage> Read(std::chrono::milliseconds deadline) override {
    {
      std::lock_guard lk(mu_);
      // Tested before closed_, because finishRead sets both when the peer closes; so later reads
      // still report the peer's status.
      if (peer_close_) return std::unexpected(WebSocketClosedError(*peer_close_));
      if (closed_) return zum::Fail(kUseOfClosed);
      read_done_ = false;
      read_timed_out_ = false;
    }
    asio::post(ioc_, [this, deadline] {
      if (!open_) return finishRead(asio::error::not_connected);
      if (deadline.count() > 0) {
        timer_->expires_after(deadline);
        timer_->async_wait([this](error_code ec) {
          // An error here means that the timer was cancelled because the read ended first.
          if (ec) return;
          {
            std::lock_guard lk(mu_);
            // Set before teardown, whose closing of the socket makes the pending read fail; Read
            // then reports a timeout instead of that error.
            read_timed_out_ = true;
          }
          teardown();
        });
      }
      ws_->async_read(rbuf_, [this](error_code ec, size_t) {
        timer_->cancel();
        finishRead(ec);
      });
    });
    std::unique_lock lk(mu_);
    // closed_ is there for Close, which wakes a blocked reader at once, before the I/O thread has
    // dealt with the read.
    cv_.wait(lk, [&] { return read_done_ || closed_; });
    if (!read_done_) return zum::Fail(kUseOfClosed);
    if (read_timed_out_) return std::unexpected(kErrWebSocketTimeout);
    if (read_ec_ == websocket::error::closed && peer_close_) return std::unexpected(WebSocketClosedError(*peer_close_));
    if (read_ec_) return zum::Fail("websocket: read: " + read_ec_.message());
    return WebSocketMessage{std::move(read_data_), read_binary_};
  }

  // Returns without waiting for the peer, and a second call does nothing. closed_ turns new calls
  // away at once; the rest happens on the I/O thread.
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (close_requested_) return;
      close_requested_ = true;
      closed_ = true;
    }
    cv_.notify_all();
    asio::post(ioc_, [this] {
      // A close frame cannot go out beside an unfinished write, so then the connection is just
      // cut, as it is when it never opened or is closing already.
      if (!open_ || writing_ || closing_) return teardown();
      // A polite close frame, but never wait long for the peer's answer.
      closing_ = true;
      close_timer_->expires_after(kCloseWait);
      close_timer_->async_wait([this](error_code ec) {
        if (!ec) teardown();
      });
      ws_->async_close(websocket::close_code::normal, [this](error_code) {
        close_timer_->cancel();
        teardown();
      });
    });
  }

  std::optional<WebSocketCloseStatus> PeerClose() const override {
    std::lock_guard lk(mu_);
    return peer_close_;
  }

 private:
  static constexpr const char* kUseOfClosed = "websocket: use of closed connection";

  // --- everything below runs on the I/O thread ---

  void startDial(const WebSocketURL& u, std::chrono::milliseconds limit) {
    // One deadline covers the whole dial: name lookup, connect, TLS and upgrade. If the first
    // three use 2 of 60 seconds, the upgrade gets about 58.
    deadline_ = std::chrono::steady_clock::now() + limit;
    limit_ = limit;
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    timer_->expires_at(deadline_);
    timer_->async_wait([this, resolver](error_code ec) {
      if (ec) return;
      // The flag comes first; cancelling and closing then make the step under way complete with an
      // error, and its handler calls dialFailed, which reads the flag to name the timeout.
      dial_timed_out_ = true;
      resolver->cancel();
      teardown();
    });
    resolver->async_resolve(u.host, std::to_string(u.port), [this, resolver, u](error_code ec, tcp::resolver::results_type results) {
      // A step may have succeeded just before the timer fired, with its handler still queued, so a
      // clear ec alone does not mean go on.
      if (ec || dial_timed_out_) return dialFailed(ec);
      beast::get_lowest_layer(*ws_).async_connect(results, [this, u](error_code ec, const tcp::endpoint&) {
        if (ec || dial_timed_out_) return dialFailed(ec);
        // Frames are small and answered at once (ping, pong): no Nagle delay.
        error_code ig;
        beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ig);
        if constexpr (Secure) {
          auto& tls = ws_->next_layer().next_layer();
          // The comma runs make_address and then tests its error, so the branch is taken when the
          // host is a name. Server name indication is defined for host names, not for IP
          // addresses.
          if (error_code ip_ec; asio::ip::make_address(u.host, ip_ec), ip_ec) {
            SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
          }
          // Chain verification alone would accept a trusted certificate made for another host;
          // this also compares it with u.host.
          tls.set_verify_callback(asio::ssl::host_name_verification(u.host));
          tls.async_handshake(asio::ssl::stream_base::client, [this, u](error_code ec) {
            if (ec || dial_timed_out_) return dialFailed(ec);
            upgrade(u);
          });
        } else {
          upgrade(u);
        }
      });
    });
  }

  void upgrade(const WebSocketURL& u) {
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "zum-desktop"); }));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // Keeps the timeout positive when the deadline has just passed.
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    ws_->set_option(websocket::stream_base::timeout{left, websocket::stream_base::none(), false});
    ws_->async_handshake(response_, u.HostHeader(), u.target, [this](error_code ec) {
      // If the server answered with something other than 101, its HTTP status says more than
      // Beast's error. A result of 0 means that no answer was parsed, and ec is reported instead.
      if (ec == websocket::error::upgrade_declined || (ec && response_.result_int() != 0 && response_.result_int() != 101)) {
        if (!dial_timed_out_) return dialFailed(ec, fmt_status(response_.result_int()));
      }
      if (ec || dial_timed_out_) return dialFailed(ec);
      timer_->cancel();
      // Only the close handshake keeps a limit from now on.
      ws_->set_option(websocket::stream_base::timeout{kCloseWait, websocket::stream_base::none(), false});
      ws_->read_message_max(0);  // no size limit on messages
      // Set before dial_done_ wakes the caller, so work posted after Dial returns finds the
      // connection open.
      open_ = true;
      {
        std::lock_guard lk(mu_);
        dial_done_ = true;
      }
      cv_.notify_all();
    });
  }

  static std::string fmt_status(unsigned code) { return "bad handshake (HTTP " + std::to_string(code) + ")"; }

  void dialFailed(error_code ec, std::string what = {}) {
    // Stops the dial timer and closes the socket before the caller is woken. An empty what means
    // that the reason comes from the timeout flag or from ec.
    timer_->cancel();
    teardown();
    if (what.empty()) {
      what = dial_timed_out_ ? "handshake timed out after " + text::FormatDuration(limit_) : ec.message();
    }
    {
      std::lock_guard lk(mu_);
      if (dial_done_) return;
      dial_done_ = true;
      dial_error_ = "websocket: dial " + url_ + ": " + what;
    }
    cv_.notify_all();
  }

  // Publishes the result under mu_ before waking Read. Any error ends the connection, and teardown
  // runs after the lock is released because it takes mu_ itself.
  void finishRead(error_code ec) {
    bool dead = false;
    {
      std::lock_guard lk(mu_);
      read_ec_ = ec;
      if (!ec) {
        read_data_ = beast::buffers_to_string(rbuf_.data());
        // One entry is taken for each message completed, which keeps the queue in step. Beast
        // itself would call every message binary.
        read_binary_ = !ws_->next_layer().TakeText();
      } else {
        dead = true;
        closed_ = true;
        if (ec == websocket::error::closed) {
          const auto& r = ws_->reason();
          // 1005 is the standard's code for a close frame that carried no status.
          peer_close_ = WebSocketCloseStatus{r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code),
                                             std::string(r.reason.data(), r.reason.size())};
        }
      }
      // Empties the buffer after the copy above; otherwise the next message would be appended to
      // this one.
      rbuf_.consume(rbuf_.size());
      read_done_ = true;
    }
    cv_.notify_all();
    if (dead) teardown();
  }

  void finishWrite(error_code ec) {
    {
      std::lock_guard lk(mu_);
      write_ec_ = ec;
      write_done_ = true;
    }
    cv_.notify_all();
  }

  // May run more than once: cancelling idle timers does nothing, and errors from a closed socket
  // are ignored. Closing the socket makes pending operations complete with errors, which is how
  // blocked callers get their answer.
  void teardown() {
    open_ = false;
    timer_->cancel();
    close_timer_->cancel();
    error_code ig;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ig);
    beast::get_lowest_layer(*ws_).socket().close(ig);
    {
      std::lock_guard lk(mu_);
      torn_down_ = true;
    }
    cv_.notify_all();
  }

  // Members are destroyed in reverse order, so the context and tls_ outlive the stream and timers
  // built on them.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::optional<websocket::stream<TextAsBinary<Next>>> ws_;
  std::optional<asio::steady_timer> timer_;
  std::optional<asio::steady_timer> close_timer_;
  beast::flat_buffer rbuf_;
  websocket::response_type response_;
  std::thread thread_;
  std::string url_;

  // I/O thread only.
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool dial_timed_out_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds limit_{};

  // Shared with the callers, under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool dial_done_ = false;
  std::string dial_error_;
  bool closed_ = false;
  bool close_requested_ = false;
  bool torn_down_ = false;
  bool read_done_ = false;
  bool read_timed_out_ = false;
  bool read_binary_ = false;
  error_code read_ec_;
  std::string read_data_;
  bool write_done_ = false;
  error_code write_ec_;
  std::optional<WebSocketCloseStatus> peer_close_;
};

template <bool Secure>
zum::Result<std::unique_ptr<WebSocket>> dialWith(const WebSocketURL& u, std::string_view url, std::chrono::milliseconds limit) {
  // If Dial fails, leaving this function destroys the socket, which also stops and joins its
  // thread.
  auto ws = std::make_unique<BeastSocket<Secure>>();
  if (auto st = ws->Dial(u, url, limit); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace

zum::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view url, std::chrono::milliseconds handshake_timeout) {
  auto u = ParseWebSocketURL(url);
  if (!u) return std::unexpected(u.error());
  // Building the socket can throw, for example when no thread can be started; the caller gets that
  // as an ordinary dial error.
  try {
    if (u->secure) return dialWith<true>(*u, url, handshake_timeout);
    return dialWith<false>(*u, url, handshake_timeout);
  } catch (const std::exception& e) {
    return zum::Fail(std::string("websocket: dial ") + std::string(url) + ": " + e.what());
  }
}

}  // namespace sys
