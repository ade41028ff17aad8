/*
 * Listens on the loopback address for the browser's OAuth redirect and passes the full callback
 * address on to the platform. Start binds the port and runs one io thread, which accepts
 * connections and handles each as a Session with one request and one answer. Route answers
 * anything but a genuine redirect at once; for the redirect, the blocking report runs as a spawned
 * task and posts its result back to the io thread, which writes the result page. The set of
 * sessions belongs to the io thread, so Stop posts the shutdown there and joins the thread before
 * it frees the shared state.
 */
#include "pkg/oauthcatch/oauthcatch.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "pkg/base/text.h"
#include "pkg/oauthcatch/internal.h"
#include "pkg/oauthcatch/texts.h"
#include "pkg/sys/env.h"

namespace oauthcatch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A positive argument wins over the environment variable, and unusable text falls back to the
// default. At most five digits reach stoi, so it cannot overflow; "99999" still parses and is then
// rejected by the range check.
int PortFromEnv(int port) {
  if (port > 0) return port;
  const std::string raw = sys::Getenv("CONNECTOR_OAUTH_LOOPBACK_PORT");
  std::string_view v = text::Trim(raw);
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultPort;
  int n = std::stoi(std::string(v));
  return n >= 1 && n <= 65535 ? n : kDefaultPort;
}

namespace {

// What every connection of one catcher needs; fixed before serving starts.
struct Config {
  int port = 0;
  std::string base, token;
  HttpClient http;
};

// Hands the callback address to the platform; the error is the reason shown on the failure page.
zum::Status report(const Config& c, const std::string& target) {
  // Trailing slashes are dropped so that a base with or without one gives the same address when
  // kReportPath is appended.
  std::string base = c.base;
  while (base.ends_with('/')) base.pop_back();
  sys::HttpRequest req;
  req.method = "POST";
  req.url = base + kReportPath;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + c.token}};
  // The target comes from the browser and may contain bytes that are not valid UTF-8; with the
  // replace handler, dump substitutes them where it would otherwise throw.
  req.body = nlohmann::ordered_json{{"text", "http://127.0.0.1:" + std::to_string(c.port) + target}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  req.timeout = std::chrono::seconds(15);
  req.maxReply = 1 << 20;
  auto res = c.http ? c.http(req) : sys::HttpDo(req);
  if (!res) return zum::Fail(texts::kUnreachable + res.error().message);

  bool ok = false;
  std::string message, error;
  // Parsing without exceptions: a reply that is not JSON gives a discarded value, fails is_object
  // and ends in the message built from the status.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) ok = it->get<bool>();
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = j.find("error"); it != j.end() && it->is_string()) error = it->get<std::string>();
  }
  // Success takes both status 200 and "ok": true. A 200 reply with "ok": false and a message fails
  // with that message; error is used only when message is empty.
  if (res->status == 200 && ok) return zum::Ok();
  if (!message.empty()) return zum::Fail(message);
  if (!error.empty()) return zum::Fail(error);
  return zum::Fail(fmt::format(fmt::runtime(texts::kPlatformStatus), res->status));
}

using internal::Reply;

Reply plain(http::status st, std::string body) { return {st, "text/plain; charset=utf-8", std::move(body)}; }

Reply resultPage(const zum::Status& reported) {
  if (reported) return {http::status::ok, "text/html; charset=utf-8", internal::Page(texts::kDoneTitle, texts::kDoneText)};
  // The error text may come from the platform's reply, so it is escaped before it becomes part of
  // the page; the hint after it is added as it stands.
  return {http::status::bad_gateway, "text/html; charset=utf-8",
          internal::Page(texts::kFailedTitle, text::EscapeHTML(reported.error().message) + texts::kFailedHint)};
}

using internal::Request;

// The reason a request on the route is refused, or nothing.
std::optional<std::string> refusal(const Request& req, int port) {
  // A browser following a redirect sends "navigate"; a script's fetch sends another mode. A
  // missing header passes, since not every client sends it.
  std::string mode = text::ToLowerASCII(text::Trim(req["Sec-Fetch-Mode"]));
  if (!mode.empty() && mode != "navigate") return "sec-fetch-mode=" + mode;
  std::string_view origin = text::Trim(req[http::field::origin]);
  if (!origin.empty()) return "origin=" + std::string(origin);
  // Another name that resolves to 127.0.0.1 (DNS rebinding) is not the browser's redirect.
  const std::string host(req[http::field::host]);
  // The port must match as well: on port 5000, "LOCALHOST:5000" passes, but "localhost" alone does
  // not.
  const std::string lower = text::ToLowerASCII(host), p = ":" + std::to_string(port);
  if (lower != "127.0.0.1" + p && lower != "localhost" + p) return "host=" + host;
  return std::nullopt;
}

}  // namespace

// Checks path, then method, then origin of the request, so a wrong path gives 404 whatever the
// method, and a HEAD on the callback path gives 405 with Allow: GET.
std::optional<Reply> internal::Route(const Request& req, int port) {
  const std::string_view target = req.target();
  // The path as the browser sent it: no decoding, no cleaning.
  if (target.substr(0, target.find('?')) != kCallbackPath) return plain(http::status::not_found, texts::kNotFound);
  if (req.method() != http::verb::get) {
    Reply r = plain(http::status::method_not_allowed, texts::kMethodNotAllowed);
    r.allowGet = true;
    return r;
  }
  if (auto why = refusal(req, port)) return plain(http::status::forbidden, texts::kForbidden + *why);
  return std::nullopt;
}

namespace {

// Declared ahead because Core keeps a set of sessions, while the bodies of Session's methods need
// the complete Core.
class Session;

}  // namespace

// State shared by the acceptor and the sessions. The io context is held by shared_ptr because a
// running report also holds it and may finish after this object is gone. It is declared before the
// acceptor, which is built on it and must be destroyed first.
struct internal::Core {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
  std::shared_ptr<const Config> cfg;
  Spawner spawn;
  std::set<std::shared_ptr<Session>> sessions;  // io thread only
  std::atomic<int> bound{0};

  void accept();
  void close();
};

namespace {

// One connection: one request, one answer. Runs on the io thread; a report runs on a task of
// its own and posts its answer back.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The core pointer does not own; it stays valid because Server::Stop joins the io thread, where
  // the handlers run, before freeing the core.
  Session(tcp::socket s, internal::Core* core) : stream_(std::move(s)), core_(core) {}

  void Run() {
    // Ten seconds to receive the whole request, so an idle connection does not stay in the set.
    stream_.expires_after(std::chrono::seconds(10));
    parser_.emplace();
    internal::SetLimits(*parser_);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return end();
    // The read limit must not apply to the wait for the report, whose own timeout of 15 seconds is
    // longer.
    stream_.expires_never();
    req_ = parser_->release();
    const std::string_view target = req_.target();
    if (auto at_once = internal::Route(req_, core_->cfg->port)) return answer(std::move(*at_once));

    // The report holds the io context but not the session: the catcher's set keeps the session
    // until the answer is written or the catcher stops, so no session outlives its io context.
    auto done = [weak = weak_from_this(), io = core_->io](zum::Status reported) {
      asio::post(*io, [weak, reported = std::move(reported)] {
        if (auto self = weak.lock()) self->answer(resultPage(reported));
      });
    };
    // The target is copied because req_ lives in the session, which may be destroyed while the
    // report runs.
    auto st = core_->spawn([cfg = core_->cfg, target = std::string(target), done] { done(report(*cfg, target)); });
    // If the task could not be started, nobody will call done, so the browser gets the failure
    // page from here.
    if (!st) answer(resultPage(st));
  }

  void answer(Reply r) {
    // Shared with the completion handler, because async_write needs the response to stay alive
    // until it completes.
    auto res = std::make_shared<http::response<http::string_body>>(r.status, req_.version());
    res->set(http::field::content_type, r.type);
    res->set("X-Content-Type-Options", "nosniff");
    if (r.allowGet) res->set(http::field::allow, "GET");
    res->keep_alive(false);
    res->body() = std::move(r.body);
    // Sets Content-Length from the body, so it has to come before the body is cleared for HEAD.
    res->prepare_payload();
    if (req_.method() == http::verb::head) res->body().clear();  // the length stays, the body goes
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      self->end();
    });
  }

  void end() {
    Close();
    // Drops the set's reference. The completion handler that called this still holds its own, so
    // the session survives until it returns; erasing a session already removed does nothing.
    core_->sessions.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  internal::Core* core_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request req_;
};

}  // namespace

void internal::Core::accept() {
  // Takes one connection and then arms itself again. Closing the acceptor completes the pending
  // accept with an error, which ends the chain.
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    auto session = std::make_shared<Session>(std::move(s), this);
    sessions.insert(session);
    session->Run();
    accept();
  });
}

// Must run on the io thread, which owns the sessions. Closing a socket does not run its handlers
// on the spot, so the set does not change during the loop.
void internal::Core::close() {
  beast::error_code ec;
  acceptor.close(ec);
  for (const auto& s : sessions) s->Close();
  sessions.clear();
  // Handlers still queued are dropped with the io context; a report's answer posted later too.
  io->stop();
}

Server::Server() = default;

Server::~Server() { Stop(); }

// core_ is assigned only after everything succeeded, so a failed start frees the socket on return
// and Start can be called again.
zum::Status Server::Start() {
  if (core_) return zum::Fail("oauth catcher: already started");
  const int port = Port > 0 ? Port : kDefaultPort;
  auto core = std::make_unique<internal::Core>();
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  beast::error_code ec;
  core->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the ones before succeeded, so ec keeps the first error for the message.
  if (!ec) ec = internal::SetListenOptions(core->acceptor);
  if (!ec) core->acceptor.bind(ep, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string cause = "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
    return zum::Fail(fmt::format(fmt::runtime(texts::kPortTaken), port, cause));
  }
  auto cfg = std::make_shared<Config>();
  cfg->port = core->acceptor.local_endpoint(ec).port();
  cfg->base = Base;
  cfg->token = Token;
  cfg->http = HTTP;
  core->cfg = cfg;
  core->bound = cfg->port;
  if (Spawn) {
    core->spawn = Spawn;
  } else {
    if (!own_) own_ = std::make_unique<zum::TaskGroup>();
    core->spawn = [tasks = own_.get()](std::function<void()> f) { return tasks->Spawn(std::move(f)); };
  }
  // The accept must be pending before the thread starts, as run() returns at once when the context
  // has no work.
  core->accept();
  try {
    io_ = std::thread([io = core->io] { io->run(); });
  } catch (const std::exception& e) {
    return zum::Fail(std::string("oauth catcher: ") + e.what());
  }
  core_ = std::move(core);
  return zum::Ok();
}

void Server::Stop() {
  if (!core_) return;
  // Closing from this thread would race with handlers using the set. The core may be freed only
  // after the join, because the posted call and the sessions use it through plain pointers.
  asio::post(*core_->io, [core = core_.get()] { core->close(); });
  // The io thread never waits for anything, so this returns at once.
  if (io_.joinable()) io_.join();
  core_.reset();
}

int Server::BoundPort() const { return core_ ? core_->bound.load() : 0; }

}  // namespace oauthcatch
