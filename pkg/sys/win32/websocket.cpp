// WebSocket client on WinHTTP in asynchronous mode: only asynchronous operations can be
// cancelled by closing their handle, which is how Close() and read deadlines cut a
// blocked read (a synchronous receive under Wine cannot be interrupted at all).
#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/sys/websocket.h"
#include "pkg/sys/win32/wide.h"

namespace sys {
namespace {

// The system's message table has no text for WinHTTP's own codes, so common ones are worded here
// with the number kept, as in "timed out (WinHTTP 12002)".
std::string winhttpError(DWORD e) {
  const char* what = nullptr;
  switch (e) {
    case ERROR_WINHTTP_TIMEOUT: what = "timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: what = "host name not resolved"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: what = "connection refused"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: what = "connection reset"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: what = "invalid server response"; break;
    case ERROR_WINHTTP_OPERATION_CANCELLED: what = "operation cancelled"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: what = "TLS failure"; break;
    case ERROR_WINHTTP_SECURE_INVALID_CA: what = "certificate not trusted"; break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: what = "certificate name mismatch"; break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: what = "certificate expired"; break;
    case ERROR_WINHTTP_INVALID_URL: what = "invalid address"; break;
    default: break;
  }
  if (what) return std::string(what) + " (WinHTTP " + std::to_string(e) + ")";
  return win32::ErrorText(e);
}

// State shared with WinHTTP's callback threads. It lives until the owner and every handle
// that carries it as context are gone (each handle reports HANDLE_CLOSING last).
struct Shared {
  // Starts at 1 for WinHttpSocket. Dial adds one for the request handle and one for the socket
  // handle, and onStatus drops those on HANDLE_CLOSING.
  std::atomic<int> refs{1};
  std::atomic<HINTERNET> socket{nullptr};

  std::mutex mu;
  std::condition_variable cv;
  bool hs_done = false;
  DWORD hs_error = 0;
  bool rx_done = false;
  DWORD rx_error = 0;
  DWORD rx_bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE rx_type{};
  // The receive and send buffers live here and not in the calls that use them: Read or SendText
  // can return on a close while WinHTTP still holds the pointer, and this struct outlasts the
  // handle.
  std::vector<char> rx_buf = std::vector<char>(64 * 1024);
  bool tx_done = false;
  DWORD tx_error = 0;
  std::string tx_buf;
  bool sd_done = false;  // our close frame went out (or failed)

  void Ref() { refs.fetch_add(1); }
  void Unref() {
    if (refs.fetch_sub(1) == 1) delete this;
  }

  // Changes the results under mu, so a waiter cannot miss the wakeup between testing its condition
  // and going to sleep.
  template <class F>
  void finish(F set) {
    {
      std::lock_guard lk(mu);
      set();
    }
    cv.notify_all();
  }
};

// Turns completions into the flags that Dial, SendText, Read and shutdown wait for. It can run on
// a WinHTTP thread or inside a WinHTTP call on the caller's own thread. It locks mu but not hmu_,
// so callers may hold hmu_ around those calls but must not hold mu.
void CALLBACK onStatus(HINTERNET h, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD) {
  auto* s = reinterpret_cast<Shared*>(ctx);
  if (!s) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      // The handshake continues from the callback: request sent, headers in, hs_done. An immediate
      // failure has to be reported here, or Dial would sleep until its limit.
      if (!WinHttpReceiveResponse(h, nullptr)) {
        DWORD e = GetLastError();
        s->finish([&] { s->hs_done = true, s->hs_error = e; });
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      s->finish([&] { s->hs_done = true, s->hs_error = 0; });
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      auto* st = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
      s->finish([&] { s->rx_done = true, s->rx_error = 0, s->rx_bytes = st->dwBytesTransferred, s->rx_type = st->eBufferType; });
      break;
    }
    case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      s->finish([&] { s->tx_done = true, s->tx_error = 0; });
      break;
    case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
      s->finish([&] { s->sd_done = true; });
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      // The handle decides the type of info: a socket's error names the operation that failed, a
      // request's error belongs to the handshake.
      if (h == s->socket.load()) {
        auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
        // A zero code would look like success to the waiter, so it becomes a connection error.
        DWORD e = r->AsyncResult.dwError ? r->AsyncResult.dwError : ERROR_WINHTTP_CONNECTION_ERROR;
        if (r->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION) s->finish([&] { s->rx_done = true, s->rx_error = e; });
        if (r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION) s->finish([&] { s->tx_done = true, s->tx_error = e; });
        if (r->Operation == WINHTTP_WEB_SOCKET_SHUTDOWN_OPERATION) s->finish([&] { s->sd_done = true; });
      } else {
        auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        DWORD e = r->dwError ? r->dwError : ERROR_WINHTTP_CONNECTION_ERROR;
        s->finish([&] { s->hs_done = true, s->hs_error = e; });
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification for this handle. Unref may delete s, so nothing may touch it
      // afterwards.
      s->Unref();
      break;
    default:
      break;
  }
}

// FLAG_HANDLES brings HANDLE_CLOSING, without which the references would leak. Shutdown completion
// is not part of ALL_COMPLETIONS; without it a close would sit out the whole kShutdownWait.
constexpr DWORD kCallbackFlags =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE;
// How long a close waits for its own close frame to leave.
constexpr auto kShutdownWait = std::chrono::milliseconds(500);

class WinHttpSocket final : public WebSocket {
 public:
  WinHttpSocket() : s_(new Shared) {}

  // Also releases what a failed Dial left in the members. Shared may live on until WinHTTP has
  // reported the closing of its handles.
  ~WinHttpSocket() override {
    Close();
    std::lock_guard hk(hmu_);
    closeHandle(request_);
    closeHandle(connect_);
    closeHandle(session_);
    s_->Unref();
  }

  // Opens session, connection and request, sends the upgrade, waits for onStatus to report the
  // answer and trades the request for a socket handle. Early returns leave their handles to the
  // destructor.
  zum::Status Dial(const WebSocketURL& u, std::string_view url, std::chrono::milliseconds limit) {
    auto fail = [&](std::string what) { return zum::Fail("websocket: dial " + std::string(url) + ": " + what); };
    auto failLast = [&](const char* step) { return fail(std::string(step) + ": " + winhttpError(GetLastError())); };
    // WinHTTP takes a timeout of 0 as no limit, so anything below one millisecond becomes 1.
    const int ms = static_cast<int>(std::max<long long>(1, limit.count()));
    auto* ctx = s_;

    std::unique_lock hk(hmu_);
    session_ = WinHttpOpen(L"zum-desktop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    if (!session_) return failLast("WinHttpOpen");
    if (WinHttpSetStatusCallback(session_, onStatus, kCallbackFlags, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
      return failLast("WinHttpSetStatusCallback");
    WinHttpSetTimeouts(session_, ms, ms, ms, ms);
    connect_ = WinHttpConnect(session_, win32::Widen(u.host).c_str(), static_cast<INTERNET_PORT>(u.port), 0);
    if (!connect_) return failLast("WinHttpConnect");
    request_ = WinHttpOpenRequest(connect_, L"GET", win32::Widen(u.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, u.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return failLast("WinHttpOpenRequest");
    WinHttpSetTimeouts(request_, ms, ms, ms, ms);
    // With redirects off, a 302 reaches the status check below and fails as "bad handshake (HTTP
    // 302)".
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0))
      return failLast("WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET");
    DWORD_PTR ctx_value = reinterpret_cast<DWORD_PTR>(ctx);
    // Taken before the handle gets its context, because from then on HANDLE_CLOSING will drop it.
    // If setting the option fails, the reference is given back by hand; a failing send needs no
    // such step, as closing the request does it.
    s_->Ref();
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &ctx_value, sizeof(ctx_value))) {
      s_->Unref();
      return failLast("WINHTTP_OPTION_CONTEXT_VALUE");
    }
    if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, ctx_value))
      return failLast("WinHttpSendRequest");
    hk.unlock();

    {
      std::unique_lock lk(s_->mu);
      if (!s_->cv.wait_for(lk, limit, [&] { return s_->hs_done; })) {
        // mu must be free before hmu_ is taken and the request closed: the close can call
        // onStatus, which locks mu.
        lk.unlock();
        hk.lock();
        closeHandle(request_);
        return fail("handshake timed out after " + text::FormatDuration(limit));
      }
      if (s_->hs_error) return fail(winhttpError(s_->hs_error));
    }

    hk.lock();
    DWORD code = 0, size = sizeof(code);
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                             &size, WINHTTP_NO_HEADER_INDEX))
      return failLast("WinHttpQueryHeaders");
    // Completing the upgrade of an answer other than 101 crashes Wine.
    if (code != 101) {
      closeHandle(request_);
      return fail("bad handshake (HTTP " + std::to_string(code) + ")");
    }
    // The socket handle reports to the same callback with the same context, so it needs its own
    // reference before it exists.
    s_->Ref();
    HINTERNET sock = WinHttpWebSocketCompleteUpgrade(request_, ctx_value);
    if (!sock) {
      s_->Unref();
      return failLast("WinHttpWebSocketCompleteUpgrade");
    }
    socket_ = sock;
    s_->socket = sock;
    closeHandle(request_);
    return {};
  }

  // Copies the text, starts the send and blocks until it completes, fails or the connection is
  // closed. Calls must not overlap, as they share one tx_buf and one tx_done.
  zum::Status SendText(std::string_view text) override {
    {
      std::lock_guard lk(s_->mu);
      if (closed_) return zum::Fail(kUseOfClosed);
      // Cleared before the send starts, since the completion can arrive before this thread begins
      // to wait.
      s_->tx_done = false;
      s_->tx_buf.assign(text);
    }
    {
      std::lock_guard hk(hmu_);
      if (!socket_) return zum::Fail(kUseOfClosed);
      DWORD e = WinHttpWebSocketSend(socket_, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, s_->tx_buf.data(),
                                     static_cast<DWORD>(s_->tx_buf.size()));
      if (e != NO_ERROR) return zum::Fail("websocket: write: " + winhttpError(e));
    }
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->tx_done || closed_; });
    if (!s_->tx_done) return zum::Fail(kUseOfClosed);
    if (s_->tx_error) return zum::Fail("websocket: write: " + winhttpError(s_->tx_error));
    return {};
  }

  // Joins fragments into one message. The deadline covers the whole message, and zero or less
  // means no limit. Running out of time closes the connection, since that is what ends the pending
  // receive, so a timeout is final. Calls must not overlap, as they share rx_buf and rx_done.
  zum::Result<WebSocketMessage> Read(std::chrono::milliseconds deadline) override {
    const auto until = std::chrono::steady_clock::now() + deadline;
    WebSocketMessage msg;
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        // Tested before closed_, because answering the peer's close sets closed_ too and the
        // caller should still learn the peer's code.
        if (peer_close_) return std::unexpected(WebSocketClosedError(*peer_close_));
        if (closed_) return zum::Fail(kUseOfClosed);
        s_->rx_done = false;
      }
      {
        std::lock_guard hk(hmu_);
        if (!socket_) return zum::Fail(kUseOfClosed);
        DWORD e = WinHttpWebSocketReceive(socket_, s_->rx_buf.data(), static_cast<DWORD>(s_->rx_buf.size()), nullptr, nullptr);
        if (e != NO_ERROR) return zum::Fail("websocket: read: " + winhttpError(e));
      }
      std::unique_lock lk(s_->mu);
      auto ready = [&] { return s_->rx_done || closed_; };
      if (deadline.count() > 0) {
        if (!s_->cv.wait_until(lk, until, ready)) {
          lk.unlock();
          Close();
          return std::unexpected(kErrWebSocketTimeout);
        }
      } else {
        s_->cv.wait(lk, ready);
      }
      if (!s_->rx_done) return zum::Fail(kUseOfClosed);
      if (s_->rx_error) {
        closed_ = true;
        return zum::Fail("websocket: read: " + winhttpError(s_->rx_error));
      }
      switch (s_->rx_type) {
        case WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE: {
          lk.unlock();
          WebSocketCloseStatus st = queryClose();
          {
            std::lock_guard relock(s_->mu);
            peer_close_ = st;
          }
          // WinHTTP keeps the TCP connection until the handle goes, and the peer waits for that.
          shutdown(st.code >= 1000 && st.code != 1005 && st.code != 1006 ? st.code : 1000);
          return std::unexpected(WebSocketClosedError(st));
        }
        case WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE:
        case WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE:
          msg.binary = true;
          break;
        default:
          msg.binary = false;
          break;
      }
      msg.data.append(s_->rx_buf.data(), s_->rx_bytes);
      // A FRAGMENT type means more is to come, perhaps only because rx_buf was full. At 65536
      // bytes a pass, a 150000-byte text takes three: 65536, 65536 and 18928.
      if (s_->rx_type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE || s_->rx_type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE)
        return msg;
    }
  }

  void Close() override { shutdown(1000); }

  std::optional<WebSocketCloseStatus> PeerClose() const override {
    std::lock_guard lk(s_->mu);
    return peer_close_;
  }

 private:
  static constexpr const char* kUseOfClosed = "websocket: use of closed connection";

  // Sends a close frame with the code (also the answer to the peer's), waits briefly for it
  // to leave, then closes the handle, which cancels whatever is still pending.
  void shutdown(int code) {
    {
      std::lock_guard lk(s_->mu);
      // Lets only the first caller through, so one close frame is sent. closed_ cannot serve for
      // this test, as a failed read sets it while the handles are still open.
      if (close_requested_) return;
      close_requested_ = true;
      closed_ = true;
      s_->sd_done = false;
    }
    s_->cv.notify_all();
    // Held through the wait of up to 500 ms, so no send or receive can start on a handle about to
    // close.
    std::lock_guard hk(hmu_);
    if (socket_ && WinHttpWebSocketShutdown(socket_, static_cast<USHORT>(code), nullptr, 0) == NO_ERROR) {
      std::unique_lock lk(s_->mu);
      s_->cv.wait_for(lk, kShutdownWait, [&] { return s_->sd_done; });
    }
    closeHandle(socket_);
    closeHandle(request_);
  }

  static void closeHandle(HINTERNET& h) {
    if (h) WinHttpCloseHandle(h);
    h = nullptr;
  }

  WebSocketCloseStatus queryClose() {
    std::lock_guard hk(hmu_);
    WebSocketCloseStatus st{1005, {}};
    if (!socket_) return st;
    USHORT code = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
    DWORD len = 0;
    if (WinHttpWebSocketQueryCloseStatus(socket_, &code, reason, sizeof(reason), &len) == NO_ERROR) {
      st.code = code;
      st.reason.assign(reason, len);
    }
    return st;
  }

  Shared* s_;
  // Lock order: hmu_ may be held while taking mu, as in shutdown, never the other way round.
  std::mutex hmu_;  // the handles: using them versus closing them
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  HINTERNET socket_ = nullptr;
  // Under s_->mu.
  bool closed_ = false;
  bool close_requested_ = false;
  std::optional<WebSocketCloseStatus> peer_close_;
};

}  // namespace

zum::Result<std::unique_ptr<WebSocket>> DialWebSocket(std::string_view url, std::chrono::milliseconds handshake_timeout) {
  auto u = ParseWebSocketURL(url);
  if (!u) return std::unexpected(u.error());
  auto ws = std::make_unique<WinHttpSocket>();
  // On failure ws is destroyed on return, and its destructor releases what Dial had opened.
  if (auto st = ws->Dial(*u, url, handshake_timeout); !st) return std::unexpected(st.error());
  return std::unique_ptr<WebSocket>(std::move(ws));
}

}  // namespace sys
