/*
 * Carries out one HTTP request over WinHTTP, without following redirects itself. HttpExchange
 * opens session, connection and request, starts a watchdog thread and calls transfer, which sends
 * the head and body and then reads the reply into memory or into the caller's sink. All steps
 * share one deadline: it is turned into fresh WinHTTP timeouts before each read and each write of
 * a file body, and the watchdog closes the request handle if a call still blocks past it. Failures
 * after the reply's head carry the kind of kErrReplyCut, so a caller can tell them from a request
 * that got no answer.
 */
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/sys/http.h"
#include "pkg/sys/httpimpl.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

using Clock = internal::HttpClock;

// Closes its handle at the end of the scope. Setting h to null gives the close up, as HttpExchange
// does once the watchdog has closed the request.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

std::string lastError(const std::string& what) {
  // Read first, because the calls below may change it.
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return what + ": time limit exceeded";
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  // WinHTTP's own codes have their texts in winhttp.dll, the others in the system's table, so both
  // are searched. The system allocates buf, which LocalFree must release.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n && buf) {
    msg = win32::Narrow(std::wstring_view(buf, n));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
  }
  if (buf) LocalFree(buf);
  if (msg.empty()) msg = "WinHTTP error " + std::to_string(code);
  return what + ": " + msg;
}

void setTimeouts(HINTERNET h, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // At least 1, since WinHTTP takes 0 as no limit at all: with 0.6 ms left the cast gives 0, and a
  // passed deadline gives a negative number.
  int ms = static_cast<int>(std::max<long long>(1, left.count()));
  // Resolving, connecting, sending and receiving each get the whole remainder, so together they
  // could run past the deadline; the watchdog covers that.
  WinHttpSetTimeouts(h, ms, ms, ms, ms);
}

// The first value of a reply header; empty when it is absent.
std::wstring queryText(HINTERNET hreq, DWORD which) {
  DWORD size = 0;
  // Asks for the size alone. This call is expected to fail with ERROR_INSUFFICIENT_BUFFER; another
  // error means that the header is absent or unreadable.
  WinHttpQueryHeaders(hreq, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(hreq, which, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size, WINHTTP_NO_HEADER_INDEX)) return {};
  // After success size counts bytes without the terminator: for the value 1234 it is 8, which
  // leaves 4 characters.
  v.resize(size / sizeof(wchar_t));
  return v;
}

std::string locationHeader(HINTERNET hreq) { return win32::Narrow(queryText(hreq, WINHTTP_QUERY_LOCATION)); }

// Streams bodyLength bytes of the open file. WinHttpSendRequest takes a 32-bit total: from
// 4 GiB on, the length goes into a header of our own and WinHTTP is told not to count.
zum::Status sendFileBody(const HttpRequest& req, HINTERNET hreq, std::wstring headers, Clock::time_point deadline,
                         const std::string& what) {
  DWORD total = static_cast<DWORD>(req.bodyLength);
  if (req.bodyLength > 0xFFFFFFFFull) {
    headers += L"Content-Length: " + std::to_wstring(req.bodyLength) + L"\r\n";
    total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  }
  // A header length of -1 makes WinHTTP measure the terminated string itself. No body goes along
  // here; the loop below writes it.
  if (!WinHttpSendRequest(hreq, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, total, 0))
    return zum::Fail(lastError(what));
  std::vector<char> buf(256 * 1024);
  for (uint64_t sent = 0; sent < req.bodyLength;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), req.bodyLength - sent));
    // Reads at the offset sent, which grows by what WinHTTP took, so bytes left over from a short
    // write are read again.
    auto n = req.bodyFile->ReadAt(buf.data(), want, static_cast<int64_t>(sent));
    if (!n) return zum::Fail(what + ": " + n.error().message);
    // The length is already announced, so a file that has become shorter is an error. Of one that
    // has grown, only the first bodyLength bytes are sent.
    if (*n == 0)
      return zum::Fail(what + ": the file ended after " + std::to_string(sent) + " of " + std::to_string(req.bodyLength) +
                       " bytes");
    setTimeouts(hreq, deadline);
    DWORD written = 0;
    if (!WinHttpWriteData(hreq, buf.data(), static_cast<DWORD>(*n), &written)) return zum::Fail(lastError(what));
    sent += written;
  }
  return {};
}

// The body length that the reply's Content-Length states, when the body is framed by it: not
// for a chunked body (WinHTTP checks its ending), nor for a reply that has no body.
std::optional<uint64_t> statedLength(HINTERNET hreq, const std::string& method, int status) {
  // These replies have no body even when they state a length, so comparing it with the bytes that
  // arrive would report a cut.
  if (method == "HEAD" || status / 100 == 1 || status == 204 || status == 304) return std::nullopt;
  std::wstring te = queryText(hreq, WINHTTP_QUERY_TRANSFER_ENCODING);
  if (!te.empty() && text::ToLowerASCII(win32::Narrow(te)) != "identity") return std::nullopt;
  std::wstring cl = queryText(hreq, WINHTTP_QUERY_CONTENT_LENGTH);
  // Up to 19 digits fit in 64 bits, so stoull cannot overflow; a value of 20 digits, or one with a
  // comma or a sign, counts as no stated length.
  if (cl.empty() || cl.size() > 19 || cl.find_first_not_of(L"0123456789") != std::wstring::npos) return std::nullopt;
  return std::stoull(cl);
}

// Sends the request and reads the reply; inBody is set once the reply's head has arrived.
zum::Result<internal::HttpHop> transfer(const HttpRequest& req, HINTERNET hreq, Clock::time_point deadline,
                                        const std::string& what, bool skipRedirect, bool& inBody) {
  // Redirects come back as ordinary replies, so that transfer can hand their target to the caller
  // as hop.location.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(hreq, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += win32::Widen(k + ": " + v + "\r\n");
  if (req.bodyFile) {
    if (auto st = sendFileBody(req, hreq, headers, deadline, what); !st) return std::unexpected(st.error());
  } else {
    const DWORD len = static_cast<DWORD>(req.body.size());
    if (!WinHttpSendRequest(hreq, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1L),
                            req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()), len, len, 0))
      return zum::Fail(lastError(what));
  }
  if (!WinHttpReceiveResponse(hreq, nullptr)) return zum::Fail(lastError(what));

  internal::HttpHop hop;
  HttpResponse& r = hop.reply;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(hreq, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                           &size, WINHTTP_NO_HEADER_INDEX))
    return zum::Fail(lastError(what));
  r.status = static_cast<int>(status);
  // A redirect without a Location header leads nowhere, so it is read on as a normal reply.
  if (skipRedirect && internal::IsRedirectStatus(r.status)) {
    hop.location = locationHeader(hreq);
    if (!hop.location.empty()) return hop;  // a redirect's body is nobody's answer
  }

  inBody = true;
  const auto cut = [](std::string text) { return zum::Fail(std::move(text), kErrReplyCut.kind); };
  // WinHTTP (Wine's at least) ends a body that the connection cut short as if it were whole.
  const std::optional<uint64_t> length = statedLength(hreq, req.method, r.status);
  uint64_t arrived = 0;
  char buf[16384];
  for (;;) {
    if (Clock::now() >= deadline) return cut(what + ": time limit exceeded");
    setTimeouts(hreq, deadline);
    DWORD got = 0;
    if (!WinHttpReadData(hreq, buf, sizeof buf, &got)) return cut(lastError(what));
    if (got == 0) {
      // Only a body shorter than stated is an error here; without a stated length the end of the
      // data is taken as the end of the body.
      if (length && arrived < *length)
        return cut(what + ": the reply ended after " + std::to_string(arrived) + " of " + std::to_string(*length) +
                   " bytes");
      break;
    }
    arrived += got;
    // With a sink the pieces go straight to it: r.body stays empty and maxReply does not apply. An
    // error from the sink ends the transfer and is returned unchanged.
    if (req.sink) {
      if (auto st = req.sink(std::string_view(buf, got)); !st) return std::unexpected(st.error());
      continue;
    }
    // Cannot wrap, since the body never grows past maxReply. With maxReply 20000 and two reads of
    // 16384 bytes, the second finds room for 3616, keeps those and sets truncated. A body of
    // exactly maxReply bytes is not marked.
    size_t room = req.maxReply - r.body.size();
    if (got > room) {
      r.body.append(buf, room);
      r.truncated = true;
      break;
    }
    r.body.append(buf, got);
  }
  return hop;
}

}  // namespace

namespace internal {

zum::Result<HttpHop> HttpExchange(const HttpRequest& req, Clock::time_point deadline, bool skipRedirect) {
  auto parts = ParseHttpURL(req.url);
  if (!parts) return std::unexpected(parts.error());
  const std::string what = req.method + " " + req.url;
  std::string proxy = req.noProxy ? std::string() : ProxyFor(req.url, req.env);
  // WinHTTP takes the proxy as host:port.
  if (size_t sep = proxy.find("://"); sep != std::string::npos) proxy.erase(0, sep + 3);
  while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
  std::wstring wproxy = win32::Widen(proxy);

  // Session, connection and request are declared in the order in which they depend on each other,
  // so they are closed in reverse.
  Handle session{WinHttpOpen(L"zum-desktop", proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                             proxy.empty() ? WINHTTP_NO_PROXY_NAME : wproxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return zum::Fail(lastError(what));
  setTimeouts(session.h, deadline);
  Handle conn{WinHttpConnect(session.h, win32::Widen(parts->host).c_str(), static_cast<INTERNET_PORT>(parts->port), 0)};
  if (!conn.h) return zum::Fail(lastError(what));
  Handle hreq{WinHttpOpenRequest(conn.h, win32::Widen(req.method).c_str(), win32::Widen(parts->target).c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 parts->scheme == "https" ? WINHTTP_FLAG_SECURE : 0)};
  if (!hreq.h) return zum::Fail(lastError(what));
  setTimeouts(hreq.h, deadline);

  // Not every WinHTTP honours its receive timeout: at the deadline the request handle is
  // closed, which ends a blocked call.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, expired = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    // False only when the deadline passes while done is still unset. The predicate also covers a
    // transfer that ends before this thread starts to wait.
    if (!cv.wait_until(lk, deadline, [&] { return done; })) {
      expired = true;
      WinHttpCloseHandle(hreq.h);
    }
  });
  bool inBody = false;
  auto result = transfer(req, hreq.h, deadline, what, skipRedirect, inBody);
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  // Joined before expired is read and before the locals that the thread refers to go away.
  watchdog.join();
  // Expiry wins over whatever transfer returned, because its error would only describe the handle
  // closed under it.
  if (expired) {
    // The watchdog has closed this handle already; the destructor must not close it again.
    hreq.h = nullptr;
    return zum::Fail(what + ": time limit exceeded", inBody ? kErrReplyCut.kind : std::string());
  }
  return result;
}

}  // namespace internal

}  // namespace sys
