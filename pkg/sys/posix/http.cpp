#include <curl/curl.h>

#include <mutex>

#include "pkg/sys/http.h"

namespace sys {

namespace {

struct Sink {
  std::string body;
  size_t max = 0;
  bool truncated = false;
};

size_t onData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* s = static_cast<Sink*>(userdata);
  size_t n = size * nmemb;
  size_t room = s->max - s->body.size();
  if (n > room) {
    s->body.append(ptr, room);
    s->truncated = true;
    return 0;  // stops the transfer; the cut reply is the answer
  }
  s->body.append(ptr, n);
  return n;
}

}  // namespace

zum::Result<HttpResponse> HttpDo(const HttpRequest& req) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (auto p = ParseHttpURL(req.url); !p) return std::unexpected(p.error());

  CURL* c = curl_easy_init();
  if (!c) return zum::Fail("cannot create HTTP client");
  Sink sink;
  sink.max = req.maxReply;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // Without this curl sends "Expect: 100-continue" for larger bodies and waits for it.
  headers = curl_slist_append(headers, "Expect:");
  std::string proxy = req.noProxy ? std::string() : ProxyFor(req.url, req.env);

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own variable lookup off
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return zum::Fail(req.method + " " + req.url + ": " + msg);
  }
  HttpResponse r;
  r.status = static_cast<int>(status);
  r.body = std::move(sink.body);
  r.truncated = sink.truncated;
  return r;
}

}  // namespace sys
