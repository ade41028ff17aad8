#include <fmt/format.h>

#include <exception>
#include <functional>
#include <map>
#include <optional>

#include "pkg/base/base64.h"
#include "pkg/base/readfull.h"
#include "pkg/proxy/internal.h"

namespace proxy {

namespace {

constexpr const char* kFsHost = "local.fs";
constexpr size_t kPiece = 32768;
// Bytes a file stream holds per direction: room for several pieces, so that the service and
// the framing seldom wait for each other.
constexpr size_t kStreamWindow = 1 << 20;
// How long a task's thread waits for the next task.
constexpr std::chrono::milliseconds kKeepIdle{2000};

namespace texts {
constexpr const char* kFsOpened = "▶ 云端文件访问（共享目录范围内）";
constexpr const char* kFsStartFailed = "文件服务启动失败: ";
constexpr const char* kBadTarget = "参数错误（host/port 1-65535）";
constexpr const char* kNotAllowed = "目标不在允许网段（当前仅本机回环 127.0.0.1/::1）";
constexpr const char* kDialFailed = "本机 {} 连接失败: {}";
constexpr const char* kDialFailedLine = "   ✗ 转发失败: {} ({})";
constexpr const char* kForwarding = "▶ 云端转发: {} -> 本机 {}";
constexpr const char* kRequestLine = "← HTTP 请求: {} {} host={}";
constexpr const char* kNotReady = "代理通道未就绪";
constexpr const char* kBuildFailed = "请求构造失败: ";
constexpr const char* kSendFailed = "请求本机服务失败: ";
constexpr const char* kSendFailedLine = "   ✗ 转发请求本机失败: {}";
constexpr const char* kAnswered = "   ✓ 本机回应: {} {}";
constexpr const char* kBodyDecode = "body_decode: ";
constexpr const char* kUpstreamAbort = "upstream_abort: ";
constexpr const char* kConnectionClosed = "connection_closed";
}  // namespace texts

std::string_view strView(const Json& p, const char* key) {
  if (!p.is_object()) return {};
  auto it = p.find(key);
  return it != p.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

std::string str(const Json& p, const char* key) { return std::string(strView(p, key)); }

}  // namespace

struct Target {
  std::shared_ptr<memhttp::Conn> conn;
  bool fs = false;
  std::string host;  // TCP target
  int64_t port = 0;
};

struct FsStream {
  std::shared_ptr<memhttp::Conn> client, server;
};

// A forwarded request under way.
struct Running {
  std::shared_ptr<ForwardControl> control;
  std::shared_ptr<BodyPipe> pipe;
};

const zum::Error kPipeClosed{"io: read/write on closed pipe", {}};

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
  std::mutex mu;  // the tables
  std::map<std::string, Target> proxies;
  std::map<std::string, FsStream> fsStreams;
  std::map<std::string, std::shared_ptr<BodyPipe>> proxyBodies;
  std::map<std::string, Running> forwarding;
  zum::TaskGroup tasks;  // last: the tasks use everything above

  // Every stream takes several tasks, a file stream's sender beside its request: threads kept
  // between them spare each request the start of new ones. A starter of the caller's makes
  // every thread itself.
  explicit Impl(Hooks hooks)
      : h(std::move(hooks)), tasks(h.startThread, h.startThread ? std::chrono::milliseconds{} : kKeepIdle) {}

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

  zum::Status startFSStream(const std::string& id) {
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
    std::lock_guard lk(mu);
    fsStreams[id] = FsStream{client, server};
    proxies[id] = Target{client, true, {}, 0};
    return {};
  }

  void handleOpen(const InFrame& f) {
    std::string host = str(f.payload, "host");
    int64_t port = 0;
    if (f.payload.is_object()) {
      auto it = f.payload.find("port");
      if (it != f.payload.end() && it->is_number_integer()) port = it->get<int64_t>();
    }
    if (host == kFsHost) {
      zum::Status st;
      try {
        st = startFSStream(f.id);
      } catch (const std::exception& e) {
        st = zum::Fail(e.what());
      }
      if (!st) return ack(f.id, texts::kFsStartFailed + st.error().message);
      ack(f.id, "");
      print(texts::kFsOpened);
      return;
    }
    if (host.empty() || port < 1 || port > 65535) return ack(f.id, texts::kBadTarget);
    if (!NetAllowed(host, h.allowNetworks ? h.allowNetworks() : std::vector<std::string>{}))
      return ack(f.id, texts::kNotAllowed);
    std::string addr = JoinHostPort(host, port);
    zum::Result<std::shared_ptr<memhttp::Conn>> conn;
    try {
      conn = DialTCP(host, static_cast<uint16_t>(port), h.dialTimeout);
    } catch (const std::exception& e) {
      conn = zum::Fail(e.what());
    }
    if (!conn) {
      ack(f.id, fmt::format(fmt::runtime(texts::kDialFailed), addr, conn.error().message));
      print(fmt::format(fmt::runtime(texts::kDialFailedLine), addr, conn.error().message));
      return;
    }
    {
      std::lock_guard lk(mu);
      proxies[f.id] = Target{*conn, false, host, port};
    }
    ack(f.id, "");
    print(fmt::format(fmt::runtime(texts::kForwarding), f.id.substr(0, 6), addr));
  }

  // Takes the id out of every table and closes its server and connections, the one of a
  // request still under way included.
  void finish(const std::string& id) {
    std::optional<Target> t;
    std::optional<FsStream> fs;
    std::shared_ptr<BodyPipe> pipe;
    std::optional<Running> run;
    {
      std::lock_guard lk(mu);
      if (auto it = forwarding.find(id); it != forwarding.end()) {
        run = it->second;
        forwarding.erase(it);
      }
      if (auto it = proxies.find(id); it != proxies.end()) {
        t = it->second;
        proxies.erase(it);
      }
      if (auto it = fsStreams.find(id); it != fsStreams.end()) {
        fs = it->second;
        fsStreams.erase(it);
      }
      if (auto it = proxyBodies.find(id); it != proxyBodies.end()) {
        pipe = it->second;
        proxyBodies.erase(it);
      }
    }
    if (run) {
      run->control->Cancel();
      run->pipe->CloseRead(kPipeClosed);
    }
    if (pipe) pipe->CloseRead(kPipeClosed);
    if (fs) fs->server->Close();
    if (t) t->conn->Close();
  }

  // The request with this body pipe has ended; another may follow on the id.
  void release(const std::string& id, const std::shared_ptr<BodyPipe>& pipe) {
    std::lock_guard lk(mu);
    if (auto it = forwarding.find(id); it != forwarding.end() && it->second.pipe == pipe) forwarding.erase(it);
  }

  // Runs one request; a failure nobody expected still ends it with its error.
  void forwardTask(const InFrame& f, const std::shared_ptr<BodyPipe>& pipe, const std::shared_ptr<ForwardControl>& control) {
    std::string why;
    try {
      return handleHTTP(f, pipe, control);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown error";
    }
    pipe->CloseRead(kPipeClosed);
    release(f.id, pipe);
    print(fmt::format(fmt::runtime(texts::kSendFailedLine), why));
    end(f.id, texts::kSendFailed + why);
  }

  // A "proxy-http" on an id whose request is still under way: the id is not ready for another.
  void refuseBusy(const InFrame& f) {
    print(fmt::format(fmt::runtime(texts::kRequestLine), str(f.payload, "method"), str(f.payload, "url"), str(f.payload, "host")));
    end(f.id, texts::kNotReady);
  }

  // A request whose task could not start: nothing of it stays, and it ends with the error.
  void unstarted(const InFrame& f, const std::shared_ptr<BodyPipe>& pipe, const std::string& why) {
    pipe->CloseRead(kPipeClosed);
    release(f.id, pipe);
    {
      std::lock_guard lk(mu);
      if (auto it = proxyBodies.find(f.id); it != proxyBodies.end() && it->second == pipe) proxyBodies.erase(it);
    }
    print(fmt::format(fmt::runtime(texts::kSendFailedLine), why));
    end(f.id, texts::kSendFailed + why);
  }

  // A frame that failed before its work could start: a "proxy-open" is refused, a request under
  // way on the id fails through its body (and answers for itself), any other id ends with the error.
  void refuseFrame(const InFrame& f, const std::string& why) noexcept {
    try {
      if (f.type == "proxy-open") return ack(f.id, why);
      std::shared_ptr<BodyPipe> pipe;
      {
        std::lock_guard lk(mu);
        if (auto it = forwarding.find(f.id); it != forwarding.end()) pipe = it->second.pipe;
      }
      if (pipe) return pipe->Abort(zum::Error{why, {}});
      finish(f.id);
      end(f.id, why);
    } catch (...) {
      // Not even the answer could be made (no memory): the platform's own time limit ends the stream.
    }
  }

  void handleHTTP(const InFrame& f, const std::shared_ptr<BodyPipe>& pipe, const std::shared_ptr<ForwardControl>& control) {
    std::string method = str(f.payload, "method"), url = str(f.payload, "url"), host = str(f.payload, "host");
    print(fmt::format(fmt::runtime(texts::kRequestLine), method, url, host));
    std::optional<Target> target;
    std::vector<std::string> allow;
    {
      std::lock_guard lk(mu);
      if (auto it = proxies.find(f.id); it != proxies.end()) target = it->second;
    }
    if (!target || method.empty() || url.empty()) {
      pipe->CloseRead(kPipeClosed);
      {
        std::lock_guard lk(mu);
        proxyBodies.erase(f.id);
        forwarding.erase(f.id);
      }
      return end(f.id, texts::kNotReady);
    }
    ForwardRequest req;
    req.method = method;
    req.url = url;
    req.host = host;
    if (f.payload.is_object()) {
      auto it = f.payload.find("headers");
      if (it != f.payload.end() && it->is_object()) {
        for (auto& [name, values] : it->items()) {
          std::vector<std::string> vs;
          if (values.is_array())
            for (auto& v : values)
              if (v.is_string()) vs.push_back(v.get<std::string>());
          req.headers.emplace_back(name, std::move(vs));
        }
      }
    }
    req.body = pipe.get();
    if (target->fs) {
      req.fsConn = target->conn;
    } else {
      req.tcpHost = target->host;
      req.tcpPort = target->port;
      req.allow = h.allowNetworks ? h.allowNetworks() : std::vector<std::string>{};
    }
    req.dialTimeout = h.dialTimeout;
    req.timeout = h.requestTimeout;
    req.control = control;
    auto res = Forward(std::move(req));
    if (!res) {
      pipe->CloseRead(res.error().err);
      release(f.id, pipe);
      if (res.error().build) return end(f.id, texts::kBuildFailed + res.error().err.message);
      print(fmt::format(fmt::runtime(texts::kSendFailedLine), res.error().err.message));
      return end(f.id, texts::kSendFailed + res.error().err.message);
    }
    auto& r = **res;
    print(fmt::format(fmt::runtime(texts::kAnswered), r.status, r.statusText));
    // Header names in byte order, each with its values in order.
    std::map<std::string, std::vector<std::string>> grouped;
    for (auto& [k, v] : r.headers.Lines()) grouped[k].push_back(v);
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (auto& [k, vs] : grouped) headers[k] = vs;
    nlohmann::ordered_json payload;
    payload["headers"] = std::move(headers);
    payload["host"] = target->fs ? std::string("pipe") : JoinHostPort(target->host, target->port);
    payload["status"] = r.status;
    send(OutFrame{"proxy-http-resp", f.id, false, {}, std::move(payload), {}});

    std::string label = url.starts_with("/?path=") ? url.substr(7) : url;
    int64_t total = r.length.value_or(-1);
    auto report = [&](int64_t current, bool done, bool failed) {
      if (target->fs && h.progress) h.progress(Progress{f.id, label, "down", current, total, done, failed});
    };
    report(0, false, false);
    std::string buf(kPiece, '\0');
    int64_t count = 0;
    auto last = std::chrono::steady_clock::now();
    PieceQueue pieces(tasks, [&](std::string payload, size_t got) {
      if (h.addBytesUp) h.addBytesUp(static_cast<int64_t>(got));
      send(OutFrame{"proxy-data", f.id, false, {}, std::nullopt, std::move(payload)});
      count += static_cast<int64_t>(got);
      if (auto now = std::chrono::steady_clock::now(); now - last >= h.progressEvery) {
        last = now;
        report(count, false, false);
      }
    });
    std::optional<zum::Error> readErr;  // the body did not arrive whole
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
    res->reset();
    finish(f.id);
    // A cut reply must not reach the platform as a whole one.
    if (readErr) {
      print(fmt::format(fmt::runtime(texts::kSendFailedLine), readErr->message));
      return end(f.id, texts::kSendFailed + readErr->message);
    }
    end(f.id, "");
  }
};

namespace {
void dispatch(Hub::Impl& im, const InFrame& f);
}  // namespace

Hub::Hub(Hooks hooks) : impl_(std::make_unique<Impl>(std::move(hooks))) {}

Hub::~Hub() { Stop(); }

void Hub::Stop() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, t] : impl_->proxies) ids.push_back(id);
    for (auto& [id, p] : impl_->proxyBodies) ids.push_back(id);
    for (auto& [id, r] : impl_->forwarding) ids.push_back(id);
  }
  for (auto& id : ids) impl_->finish(id);
  ConnectionLost();
  impl_->tasks.Wait();
}

void Hub::HandleFrame(const InFrame& f) {
  // Nothing leaves the hub: a frame that fails here is answered on its own stream.
  try {
    dispatch(*impl_, f);
  } catch (const std::exception& e) {
    impl_->refuseFrame(f, e.what());
  } catch (...) {
    impl_->refuseFrame(f, "unknown error");
  }
}

namespace {

void dispatch(Hub::Impl& im, const InFrame& f) {
  if (f.type == "proxy-open") {
    if (auto st = im.tasks.Spawn([&im, f] { im.handleOpen(f); }); !st) im.ack(f.id, st.error().message);
  } else if (f.type == "proxy-http") {
    // The body pipe exists before the task starts, so that body frames right behind are kept.
    // While a request on the id is under way, its pipe and connection stay its own.
    auto pipe = std::make_shared<BodyPipe>();
    auto control = std::make_shared<ForwardControl>();
    bool busy;
    {
      std::lock_guard lk(im.mu);
      busy = im.forwarding.contains(f.id);
      if (!busy) {
        im.proxyBodies[f.id] = pipe;
        im.forwarding[f.id] = Running{control, pipe};
      }
    }
    if (busy) {
      if (!im.tasks.Spawn([&im, f] { im.refuseBusy(f); })) im.refuseBusy(f);
      return;
    }
    if (auto st = im.tasks.Spawn([&im, f, pipe, control] { im.forwardTask(f, pipe, control); }); !st) {
      im.unstarted(f, pipe, st.error().message);
    }
  } else if (f.type == "proxy-body") {
    std::shared_ptr<BodyPipe> pipe;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.proxyBodies.find(f.id); it != im.proxyBodies.end()) pipe = it->second;
    }
    if (!pipe) return;
    // Decoded where it lies in the payload: a body frame's text is not copied.
    auto bytes = base64::Decode(strView(f.payload, "b64"));
    if (!bytes) return pipe->Abort(zum::Error{texts::kBodyDecode + bytes.error().message, {}});
    (void)pipe->Write(std::move(*bytes));  // waits only while the queue is full; a gone reader is no error here
  } else if (f.type == "proxy-req-end") {
    std::shared_ptr<BodyPipe> pipe;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.proxyBodies.find(f.id); it != im.proxyBodies.end()) pipe = it->second;
    }
    if (!pipe) return;
    std::string err = str(f.payload, "err");
    if (err.empty()) return pipe->End();
    pipe->Abort(zum::Error{texts::kUpstreamAbort + err, {}});
  } else if (f.type == "proxy-data") {
    std::string_view b64 = strView(f.payload, "b64");
    if (b64.empty()) return;
    std::shared_ptr<memhttp::Conn> conn;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.proxies.find(f.id); it != im.proxies.end()) conn = it->second.conn;
    }
    if (!conn) return;
    auto bytes = base64::Decode(b64);
    if (bytes && !bytes->empty()) (void)conn->Write(*bytes);
  } else if (f.type == "proxy-end") {
    std::optional<Target> t;
    std::optional<FsStream> fs;
    std::shared_ptr<BodyPipe> body;
    {
      std::lock_guard lk(im.mu);
      if (auto it = im.proxies.find(f.id); it != im.proxies.end()) {
        t = it->second;
        im.proxies.erase(it);
      }
      if (auto it = im.fsStreams.find(f.id); it != im.fsStreams.end()) {
        fs = it->second;
        im.fsStreams.erase(it);
      }
      // A request on a closed stream takes no more body: one waiting for the rest must not
      // wait until its time limit.
      if (auto it = im.forwarding.find(f.id); fs && it != im.forwarding.end()) body = it->second.pipe;
    }
    if (fs) fs->server->Close();
    if (t) t->conn->Close();
    if (body) body->CloseRead(kPipeClosed);
  }
}

}  // namespace

void Hub::ConnectionLost() {
  std::map<std::string, std::shared_ptr<BodyPipe>> pipes;
  {
    std::lock_guard lk(impl_->mu);
    pipes.swap(impl_->proxyBodies);
  }
  for (auto& [id, p] : pipes) p->Abort(zum::Error{texts::kConnectionClosed, {}});
}

}  // namespace proxy
