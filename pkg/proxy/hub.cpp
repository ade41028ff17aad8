#include <fmt/format.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "pkg/base/base64.h"
#include "pkg/base/readfull.h"
#include "pkg/proxy/internal.h"
#include "pkg/proxy/texts.h"

namespace proxy {

namespace {

constexpr size_t kPiece = 32768;
// Bytes a file stream holds per direction: room for several pieces, so that the service and
// the framing seldom wait for each other.
constexpr size_t kStreamWindow = 1 << 20;
// How long a task's thread waits for the next task.
constexpr std::chrono::milliseconds kKeepIdle{2000};

std::string_view strView(const Json& p, const char* key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

std::string str(const Json& p, const char* key) { return std::string(strView(p, key)); }

}  // namespace


// What a stream forwards to: the file-system service on an in-memory connection, or a TCP target.
struct Target {
  std::shared_ptr<memhttp::Conn> conn;    // the file stream's client side, or the TCP connection
  std::shared_ptr<memhttp::Conn> server;  // file stream: the service's side
  std::string host;                       // TCP target
  int64_t port = 0;

  bool fs() const { return server != nullptr; }
  void close() const {
    if (server) server->Close();
    conn->Close();
  }
};

// A forwarded request under way.
struct Request {
  std::shared_ptr<ForwardControl> control;
  std::shared_ptr<BodyPipe> pipe;
};

// All the hub holds for one stream id, changed only under the hub's lock (update, endStream and
// Hub::ConnectionLost):
// - "proxy-open" gives it its target; "proxy-http" a request and the pipe for its body frames,
//   one request at a time;
// - a request that ends takes out its own part (endRequest), and the stream stays open;
// - "proxy-end" closes the target, while a request under way keeps its part until it ends;
// - a lost tunnel connection fails and drops every body pipe;
// - the stream ends, its record taken out whole and all in it closed (endStream), once its
//   reply has gone out, when a frame on it fails before its work could start, and when the
//   hub stops.
struct Stream {
  std::optional<Target> target;
  std::shared_ptr<BodyPipe> body;  // where "proxy-body" and "proxy-req-end" frames go
  std::optional<Request> request;

  bool empty() const { return !target && !body && !request; }
};

// Sends a response's pieces from a task of its own, in order, while the request reads and
// encodes the next one (Base64 and the payload's JSON text): the tunnel's writer takes about
// as long to frame a piece as reading and encoding it takes. One piece waits between the two
// at most. Without a thread to give, the reading task sends each piece itself. A send that
// throws stops the sending; the exception comes out of the next Push or of Finish, on the
// reading task, as it would have without the queue.
class PieceQueue {
 public:
  using Send = std::function<void(std::string payload, size_t n)>;

  PieceQueue(zum::TaskGroup& tasks, Send send) : s_(std::make_shared<Shared>()) {
    s_->send = std::move(send);
    sendsItself_ = !tasks.Spawn([s = s_] { s->run(); });
  }
  ~PieceQueue() { close(); }
  PieceQueue(const PieceQueue&) = delete;
  PieceQueue& operator=(const PieceQueue&) = delete;

  void Push(std::string payload, size_t n) {
    if (sendsItself_) return s_->send(std::move(payload), n);
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return !s_->waiting || s_->failed; });
    if (s_->failed) std::rethrow_exception(s_->failed);
    s_->waiting.emplace(std::move(payload), n);
    s_->cv.notify_all();
  }

  // Returns once every piece pushed has gone out.
  void Finish() {
    close();
    if (s_->failed) std::rethrow_exception(s_->failed);
  }

 private:
  struct Shared {
    Send send;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<std::string, size_t>> waiting;
    bool closed = false, done = false;
    std::exception_ptr failed;

    void run() {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return waiting || closed; });
        if (!waiting) break;
        auto [payload, n] = std::move(*waiting);
        waiting.reset();
        cv.notify_all();
        lk.unlock();
        try {
          send(std::move(payload), n);
        } catch (...) {
          lk.lock();
          failed = std::current_exception();
          break;
        }
        lk.lock();
      }
      done = true;
      cv.notify_all();
    }
  };

  void close() {
    if (sendsItself_) return;
    std::unique_lock lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    s_->cv.wait(lk, [&] { return s_->done; });
  }

  std::shared_ptr<Shared> s_;
  bool sendsItself_ = false;
};

struct Hub::Impl {
  Hooks h;
  std::mutex mu;  // streams
  std::map<std::string, Stream> streams;
  zum::TaskGroup tasks;  // last: the tasks use everything above

  // Every stream takes several tasks, a file stream's sender beside its request: threads kept
  // between them spare each request the start of new ones. A starter of the caller's makes
  // every thread itself.
  explicit Impl(Hooks hooks)
      : h(std::move(hooks)), tasks(h.startThread, h.startThread ? std::chrono::milliseconds{} : kKeepIdle) {}

  // ---- The streams ----

  // fn's answer for the id's record, read under the lock; a default answer without a record.
  template <class Fn>
  auto read(const std::string& id, Fn fn) {
    std::lock_guard lk(mu);
    auto it = streams.find(id);
    using Answer = decltype(fn(std::as_const(it->second)));
    return it != streams.end() ? fn(std::as_const(it->second)) : Answer{};
  }

  // Runs fn on the id's record under the lock, making the record if needed; a record left
  // empty is taken out.
  template <class Fn>
  auto update(const std::string& id, Fn fn) {
    std::lock_guard lk(mu);
    struct Tidy {
      std::map<std::string, Stream>& streams;
      std::map<std::string, Stream>::iterator it;
      ~Tidy() {
        if (it->second.empty()) streams.erase(it);
      }
    } tidy{streams, streams.try_emplace(id).first};
    return fn(tidy.it->second);
  }

  // The request with this body pipe has ended: its pipe is closed with why, and another request
  // may follow on the id.
  void endRequest(const std::string& id, const std::shared_ptr<BodyPipe>& pipe, const zum::Error& why) {
    pipe->CloseRead(why);
    update(id, [&](Stream& s) {
      if (s.request && s.request->pipe == pipe) s.request.reset();
      if (s.body == pipe) s.body.reset();
    });
  }

  // Takes the id's record out whole and closes its target and body pipes, the one of a request
  // still under way included.
  void endStream(const std::string& id) {
    std::optional<Stream> gone;
    {
      std::lock_guard lk(mu);
      if (auto node = streams.extract(id)) gone = std::move(node.mapped());
    }
    if (!gone) return;
    if (gone->request) {
      gone->request->control->Cancel();
      gone->request->pipe->CloseRead(kErrPipeClosed);
    }
    if (gone->body) gone->body->CloseRead(kErrPipeClosed);
    if (gone->target) gone->target->close();
  }

  // ---- Frames out ----

  void print(const std::string& line) {
    if (h.print) h.print(line);
  }
  void send(OutFrame f) {
    if (h.send) h.send(f);
  }
  void ack(const std::string& id, std::string err) {
    OutFrame f{"proxy-ack", id, err.empty(), std::move(err), std::nullopt, {}};
    send(std::move(f));
  }
  void end(const std::string& id, std::string err) { send(OutFrame{"proxy-end", id, false, std::move(err), std::nullopt, {}}); }
  // A request that could not reach the target's service, or whose reply broke off.
  void endFailed(const std::string& id, const std::string& why) {
    print(fmt::format(fmt::runtime(texts::kSendFailedLine), why));
    end(id, texts::kSendFailed + why);
  }

  // ---- Frames in ----

  void dispatch(const InFrame& f) {
    if (f.type == "proxy-open") return onOpen(f);
    if (f.type == "proxy-http") return onHTTP(f);
    if (f.type == "proxy-body") return onBody(f);
    if (f.type == "proxy-req-end") return onReqEnd(f);
    if (f.type == "proxy-data") return onData(f);
    if (f.type == "proxy-end") return onEnd(f);
  }

  void onOpen(const InFrame& f) {
    if (auto st = tasks.Spawn([this, f] { open(f); }); !st) ack(f.id, st.error().message);
  }

  // The body pipe exists before the task starts, so that body frames right behind are kept.
  // While a request on the id is under way, its pipe and connection stay its own.
  void onHTTP(const InFrame& f) {
    Request r{std::make_shared<ForwardControl>(), std::make_shared<BodyPipe>()};
    bool busy = update(f.id, [&](Stream& s) {
      if (s.request) return true;
      s.body = r.pipe;
      s.request = r;
      return false;
    });
    if (busy) {
      if (!tasks.Spawn([this, f] { refuseBusy(f); })) refuseBusy(f);
      return;
    }
    if (auto st = tasks.Spawn([this, f, r] { forwardTask(f, r); }); !st) requestFailed(f.id, r.pipe, st.error().message);
  }

  void onBody(const InFrame& f) {
    auto pipe = read(f.id, [](const Stream& s) { return s.body; });
    if (!pipe) return;
    // Decoded where it lies in the payload: a body frame's text is not copied.
    auto bytes = base64::Decode(strView(f.payload, "b64"));
    if (!bytes) return pipe->Abort(zum::Error{texts::kBodyDecode + bytes.error().message, {}});
    (void)pipe->Write(std::move(*bytes));  // waits only while the queue is full; a gone reader is no error here
  }

  void onReqEnd(const InFrame& f) {
    auto pipe = read(f.id, [](const Stream& s) { return s.body; });
    if (!pipe) return;
    std::string err = str(f.payload, "err");
    if (err.empty()) return pipe->End();
    pipe->Abort(zum::Error{texts::kUpstreamAbort + err, {}});
  }

  void onData(const InFrame& f) {
    std::string_view b64 = strView(f.payload, "b64");
    if (b64.empty()) return;
    auto conn = read(f.id, [](const Stream& s) { return s.target ? s.target->conn : nullptr; });
    if (!conn) return;
    auto bytes = base64::Decode(b64);
    if (bytes && !bytes->empty()) (void)conn->Write(*bytes);
  }

  void onEnd(const InFrame& f) {
    std::optional<Target> t;
    std::shared_ptr<BodyPipe> body;
    update(f.id, [&](Stream& s) {
      t = std::exchange(s.target, std::nullopt);
      // A request on a closed file stream takes no more body: one waiting for the rest must
      // not wait until its time limit.
      if (t && t->fs() && s.request) body = s.request->pipe;
    });
    if (t) t->close();
    if (body) body->CloseRead(kErrPipeClosed);
  }

  // A frame that failed before its work could start: a "proxy-open" is refused, a request under
  // way on the id fails through its body (and answers for itself), any other id ends with the error.
  void refuseFrame(const InFrame& f, const std::string& why) noexcept {
    try {
      if (f.type == "proxy-open") return ack(f.id, why);
      auto pipe = read(f.id, [](const Stream& s) { return s.request ? s.request->pipe : nullptr; });
      if (pipe) return pipe->Abort(zum::Error{why, {}});
      endStream(f.id);
      end(f.id, why);
    } catch (...) {
      // Not even the answer could be made (no memory): the platform's own time limit ends the stream.
    }
  }

  // ---- Opening ----

  void open(const InFrame& f) {
    std::string host = str(f.payload, "host");
    int64_t port = 0;
    if (f.payload.is_object()) {
      auto it = f.payload.find("port");
      if (it != f.payload.end() && it->is_number_integer()) port = it->get<int64_t>();
    }
    if (host == kFsHost) return openFileStream(f.id);
    openTCP(f.id, host, port);
  }

  void openFileStream(const std::string& id) {
    zum::Status st;
    try {
      st = startFileService(id);
    } catch (const std::exception& e) {
      st = zum::Fail(e.what());
    }
    if (!st) return ack(id, texts::kFsStartFailed + st.error().message);
    ack(id, "");
    print(texts::kFsOpened);
  }

  zum::Status startFileService(const std::string& id) {
    auto [client, server] = memhttp::Pipe(kStreamWindow);
    memhttp::Handler handler = h.fsHandler ? h.fsHandler() : memhttp::Handler{};
    memhttp::ServeOptions opts;
    opts.headerTimeout = h.headerReadTimeout;
    auto served = tasks.Spawn([server = server, handler, opts] {
      if (handler) memhttp::Serve(server, handler, opts);
      server->Close();
    });
    if (!served) {
      client->Close();
      server->Close();
      return served;
    }
    update(id, [&](Stream& s) { s.target = Target{client, server, {}, 0}; });
    return {};
  }

  void openTCP(const std::string& id, const std::string& host, int64_t port) {
    if (host.empty() || port < 1 || port > 65535) return ack(id, texts::kBadTarget);
    if (!NetAllowed(host, allowNetworks())) return ack(id, texts::kNotAllowed);
    std::string addr = JoinHostPort(host, port);
    zum::Result<std::shared_ptr<memhttp::Conn>> conn;
    try {
      conn = DialTCP(host, static_cast<uint16_t>(port), h.dialTimeout);
    } catch (const std::exception& e) {
      conn = zum::Fail(e.what());
    }
    if (!conn) {
      ack(id, fmt::format(fmt::runtime(texts::kDialFailed), addr, conn.error().message));
      print(fmt::format(fmt::runtime(texts::kDialFailedLine), addr, conn.error().message));
      return;
    }
    update(id, [&](Stream& s) { s.target = Target{*conn, nullptr, host, port}; });
    ack(id, "");
    print(fmt::format(fmt::runtime(texts::kForwarding), id.substr(0, 6), addr));
  }

  std::vector<std::string> allowNetworks() { return h.allowNetworks ? h.allowNetworks() : std::vector<std::string>{}; }

  // ---- Requests ----

  // Runs one request; a failure nobody expected still ends it with its error.
  void forwardTask(const InFrame& f, const Request& r) {
    std::string why;
    try {
      return handleHTTP(f, r);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = texts::kUnknownError;
    }
    requestFailed(f.id, r.pipe, why);
  }

  // A request that failed without an answer, its task unstarted included: nothing of it stays.
  void requestFailed(const std::string& id, const std::shared_ptr<BodyPipe>& pipe, const std::string& why) {
    endRequest(id, pipe, kErrPipeClosed);
    endFailed(id, why);
  }

  // A "proxy-http" on an id whose request is still under way: the id is not ready for another.
  void refuseBusy(const InFrame& f) {
    print(fmt::format(fmt::runtime(texts::kRequestLine), str(f.payload, "method"), str(f.payload, "url"), str(f.payload, "host")));
    end(f.id, texts::kNotReady);
  }

  // Forwards the request to the stream's target and sends back its reply: the head, the body in
  // pieces, then the end, which says whether the body arrived whole. The stream ends with it.
  void handleHTTP(const InFrame& f, const Request& r) {
    ForwardRequest req = requestOf(f.payload);
    print(fmt::format(fmt::runtime(texts::kRequestLine), req.method, req.url, req.host));
    auto target = read(f.id, [](const Stream& s) { return s.target; });
    if (!target || req.method.empty() || req.url.empty()) {
      endRequest(f.id, r.pipe, kErrPipeClosed);
      return end(f.id, texts::kNotReady);
    }
    std::string url = req.url;
    aim(req, *target, r);
    auto res = Forward(std::move(req));
    if (!res) {
      endRequest(f.id, r.pipe, res.error().err);
      if (res.error().build) return end(f.id, texts::kBuildFailed + res.error().err.message);
      return endFailed(f.id, res.error().err.message);
    }
    sendHead(f.id, *target, **res);
    auto cut = sendBody(f.id, *target, url, **res);
    res->reset();
    endStream(f.id);
    // A cut reply must not reach the platform as a whole one.
    if (cut) return endFailed(f.id, cut->message);
    end(f.id, "");
  }

  // The request a "proxy-http" payload asks for, not yet aimed at a target.
  static ForwardRequest requestOf(const Json& p) {
    ForwardRequest req;
    req.method = str(p, "method");
    req.url = str(p, "url");
    req.host = str(p, "host");
    if (!p.is_object()) return req;
    auto it = p.find("headers");
    if (it == p.end() || !it->is_object()) return req;
    for (auto& [name, values] : it->items()) {
      std::vector<std::string> vs;
      if (values.is_array())
        for (auto& v : values)
          if (v.is_string()) vs.push_back(v.get<std::string>());
      req.headers.emplace_back(name, std::move(vs));
    }
    return req;
  }

  // Aims req at the stream's target, with the request's body and control and the hub's limits.
  void aim(ForwardRequest& req, const Target& t, const Request& r) {
    req.body = r.pipe.get();
    if (t.fs()) {
      req.fsConn = t.conn;
    } else {
      req.tcpHost = t.host;
      req.tcpPort = t.port;
      req.allow = allowNetworks();
    }
    req.dialTimeout = h.dialTimeout;
    req.timeout = h.requestTimeout;
    req.control = r.control;
  }

  // The reply's status and headers, names in byte order, each with its values in order.
  void sendHead(const std::string& id, const Target& t, const ForwardResponse& r) {
    print(fmt::format(fmt::runtime(texts::kAnswered), r.status, r.statusText));
    std::map<std::string, std::vector<std::string>> grouped;
    for (auto& [k, v] : r.headers.Lines()) grouped[k].push_back(v);
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (auto& [k, vs] : grouped) headers[k] = vs;
    nlohmann::ordered_json payload;
    payload["headers"] = std::move(headers);
    payload["host"] = t.fs() ? std::string("pipe") : JoinHostPort(t.host, t.port);
    payload["status"] = r.status;
    send(OutFrame{"proxy-http-resp", id, false, {}, std::move(payload), {}});
  }

  // The reply's body in "proxy-data" pieces, a file stream's with progress reports; the error
  // when the body did not arrive whole.
  std::optional<zum::Error> sendBody(const std::string& id, const Target& t, const std::string& url, ForwardResponse& r) {
    std::string label = url.starts_with("/?path=") ? url.substr(7) : url;
    int64_t total = r.length.value_or(-1);
    auto report = [&](int64_t current, bool done, bool failed) {
      if (t.fs() && h.progress) h.progress(Progress{id, label, "down", current, total, done, failed});
    };
    report(0, false, false);
    std::string buf(kPiece, '\0');
    int64_t count = 0;
    auto last = std::chrono::steady_clock::now();
    PieceQueue pieces(tasks, [&](std::string payload, size_t got) {
      if (h.addBytesUp) h.addBytesUp(static_cast<int64_t>(got));
      send(OutFrame{"proxy-data", id, false, {}, std::nullopt, std::move(payload)});
      count += static_cast<int64_t>(got);
      if (auto now = std::chrono::steady_clock::now(); now - last >= h.progressEvery) {
        last = now;
        report(count, false, false);
      }
    });
    std::optional<zum::Error> readErr;
    for (bool more = true; more;) {
      auto full = zum::ReadFull([&](char* at, size_t room) { return r.Read(at, room); }, buf.data(), kPiece);
      const size_t got = full.n;
      if (full.error) readErr = std::move(full.error);
      more = got == kPiece;
      if (got == 0) break;
      // Base64 needs no escaping: the payload's JSON text is written out directly.
      std::string text = R"({"b64":")";
      text += base64::Encode(std::string_view(buf.data(), got));
      text += R"("})";
      pieces.Push(std::move(text), got);
    }
    pieces.Finish();
    bool failed = readErr || (total > 0 && count < total);
    report(count, !failed, failed);
    return readErr;
  }
};

Hub::Hub(Hooks hooks) : impl_(std::make_unique<Impl>(std::move(hooks))) {}

Hub::~Hub() { Stop(); }

void Hub::Stop() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, s] : impl_->streams) ids.push_back(id);
  }
  for (auto& id : ids) impl_->endStream(id);
  ConnectionLost();
  impl_->tasks.Wait();
}

void Hub::HandleFrame(const InFrame& f) {
  // Nothing leaves the hub: a frame that fails here is answered on its own stream.
  try {
    impl_->dispatch(f);
  } catch (const std::exception& e) {
    impl_->refuseFrame(f, e.what());
  } catch (...) {
    impl_->refuseFrame(f, texts::kUnknownError);
  }
}

void Hub::ConnectionLost() {
  std::vector<std::shared_ptr<BodyPipe>> pipes;
  {
    std::lock_guard lk(impl_->mu);
    for (auto it = impl_->streams.begin(); it != impl_->streams.end();) {
      if (it->second.body) pipes.push_back(std::exchange(it->second.body, nullptr));
      it = it->second.empty() ? impl_->streams.erase(it) : std::next(it);
    }
  }
  for (auto& p : pipes) p->Abort(zum::Error{texts::kConnectionClosed, {}});
}

}  // namespace proxy
