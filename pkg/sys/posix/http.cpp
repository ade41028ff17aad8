#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/sys/http.h"
#include "pkg/sys/httpimpl.h"

namespace sys {

namespace {

struct Sink {
  CURL* curl = nullptr;
  const HttpRequest* req = nullptr;
  bool skipRedirect = false;
  std::string body;
  bool truncated = false;
  std::optional<zum::Error> sinkError;
};

bool skipping(const Sink& s) {
  if (!s.skipRedirect) return false;
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!internal::IsRedirectStatus(static_cast<int>(status))) return false;
  // curl resolves the redirect's address only once the transfer ends: look at the header.
  curl_header* location = nullptr;
  return curl_easy_header(s.curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location->value &&
         *location->value;
}

size_t onData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  if (skipping(*s)) return n;  // a redirect's body is nobody's answer
  if (s->req->sink) {
    if (auto st = s->req->sink(std::string_view(ptr, n)); !st) {
      s->sinkError = st.error();
      return 0;
    }
    return n;
  }
  size_t room = s->req->maxReply - s->body.size();
  if (n > room) {
    s->body.append(ptr, room);
    s->truncated = true;
    return 0;  // stops the transfer; the cut reply is the answer
  }
  s->body.append(ptr, n);
  return n;
}

// A request body read from an open file: exactly length bytes, or the transfer fails.
struct Upload {
  const FileReader* file = nullptr;
  uint64_t length = 0;
  uint64_t sent = 0;
  std::optional<zum::Error> error;
};

size_t onRead(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* u = static_cast<Upload*>(userdata);
  size_t want = static_cast<size_t>(std::min<uint64_t>(size * nitems, u->length - u->sent));
  if (want == 0) return 0;
  auto n = u->file->ReadAt(buf, want, static_cast<int64_t>(u->sent));
  if (!n || *n == 0) {
    u->error = n ? zum::Error{"the file ended after " + std::to_string(u->sent) + " of " + std::to_string(u->length) + " bytes", {}}
                 : n.error();
    return CURL_READFUNC_ABORT;
  }
  u->sent += *n;
  return *n;
}

}  // namespace

namespace internal {

zum::Result<HttpHop> HttpExchange(const HttpRequest& req, HttpClock::time_point deadline, bool skipRedirect) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const std::string what = req.method + " " + req.url;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpClock::now()).count();
  if (left <= 0) return zum::Fail(what + ": time limit exceeded");

  CURL* c = curl_easy_init();
  if (!c) return zum::Fail("cannot create HTTP client");
  Sink sink;
  sink.curl = c;
  sink.req = &req;
  sink.skipRedirect = skipRedirect;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Without this curl sends "Expect: 100-continue" for larger bodies and waits for it.
  headers = curl_slist_append(headers, "Expect:");
  std::string proxy = req.noProxy ? std::string() : ProxyFor(req.url, req.env);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  Upload upload;
  upload.file = req.bodyFile;
  upload.length = req.bodyLength;
  if (req.bodyFile) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodyLength));
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);  // fewer, larger reads and writes
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own variable lookup off
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl keeps its own bundle path; OpenSSL's variable is what the WebSocket client trusts too.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpHop hop;
  if (rc == CURLE_OK && skipping(sink)) {
    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location) hop.location = location;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);

  if (sink.sinkError) return std::unexpected(*sink.sinkError);
  if (upload.error) return zum::Fail(what + ": " + upload.error->message);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    // A status means the head arrived: the body was cut (CURLE_PARTIAL_FILE for a short
    // Content-Length or a missing last chunk), reset or out of time.
    return zum::Fail(what + ": " + msg, status > 0 ? kErrReplyCut.kind : std::string());
  }
  hop.reply.status = static_cast<int>(status);
  hop.reply.body = std::move(sink.body);
  hop.reply.truncated = sink.truncated;
  return hop;
}

}  // namespace internal

}  // namespace sys
