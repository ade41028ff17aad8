#pragma once
// The platform's end of a tunnel, for benchmarks of file streams. Our side is what the real
// program runs behind its WebSocket: frame texts decoded by the tunnel, the proxy seam of the
// tunnel (TunnelProxy and its Hub) and the file-system service; frames going out are encoded
// by the tunnel as well. The platform's work (building body frames, decoding "proxy-data")
// runs in threads of its own, as it would on another machine.
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "pkg/base/base64.h"
#include "pkg/fsserver/fsserver.h"
#include "pkg/proxy/tunnel_proxy.h"
#include "pkg/tunnel/frame.h"
#include "pkg/ui/ui.h"

namespace bench {

// Percent-encodes a query value.
inline std::string QueryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The service over one share, wired like the program's, with no search tool.
inline fsserver::Deps ShareDeps(const std::string& root) {
  fsserver::Deps d = fsserver::DefaultDeps();
  d.activeShares = [root] { return std::vector<std::string>{root}; };
  return d;
}

class FarSide {
 public:
  struct Reply {
    int status = 0;
    std::string body;  // kept only when no sink was given
    int64_t bytes = 0;
    std::string error;
  };
  // Receives the decoded body bytes of a reply.
  using Sink = std::function<void(std::string_view)>;
  // Fills buf with the next request body bytes; an empty result ends the body.
  using BodySource = std::function<std::string()>;

  explicit FarSide(const fsserver::Deps& deps) {
    ui::SetMuted(true);
    proxy::Hooks h;
    h.fsHandler = [deps, files = fsserver::NewState()] { return fsserver::NewHandler(deps, files); };
    h.send = [this](const proxy::OutFrame& o) {
      // What the tunnel proxy and the tunnel's writer do with a frame.
      auto text = tunnel::EncodeFrame(proxy::ToTunnelFrame(o));
      if (!text) return;
      std::lock_guard lk(mu_);
      inbox_.push_back(std::move(*text));
      cv_.notify_all();
    };
    proxy_ = proxy::NewTunnelProxy(h);
    reader_ = std::thread([this] { readLoop(); });
  }

  ~FarSide() {
    proxy_.reset();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    reader_.join();
  }

  // One request through a fresh file stream, as the platform sends it: "proxy-open", wait for
  // the ack, "proxy-http", the body in 32 KiB "proxy-body" frames (built ahead by a thread of
  // the platform's), "proxy-req-end"; the reply is collected up to "proxy-end".
  Reply Request(const std::string& method, const std::string& url, BodySource body = {}, Sink sink = {}) {
    std::string id = fmt::format("r{}", ++seq_);
    {
      std::lock_guard lk(mu_);
      calls_[id] = Call{};
      calls_[id].sink = std::move(sink);
    }
    deliver(fmt::format(R"({{"type":"proxy-open","id":"{}","payload":{{"host":"local.fs","port":0}}}})", id));
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return calls_[id].acked; });
      if (!calls_[id].reply.error.empty()) {
        Reply r = calls_[id].reply;
        calls_.erase(id);
        return r;
      }
    }
    deliver(fmt::format(R"({{"type":"proxy-http","id":"{}","payload":{{"method":"{}","url":{},"headers":{{}}}}}})", id,
                        method, nlohmann::json(url).dump()));
    if (body) {
      // The platform encodes the next frames while we take the current one.
      std::mutex qmu;
      std::condition_variable qcv;
      std::deque<std::string> q;
      bool done = false;
      std::thread producer([&] {
        for (;;) {
          std::string piece = body();
          std::string text;
          if (!piece.empty())
            text = fmt::format(R"({{"type":"proxy-body","id":"{}","payload":{{"b64":"{}"}}}})", id, base64::Encode(piece));
          std::unique_lock lk(qmu);
          qcv.wait(lk, [&] { return q.size() < 64; });
          if (piece.empty()) {
            done = true;
            qcv.notify_all();
            return;
          }
          q.push_back(std::move(text));
          qcv.notify_all();
        }
      });
      for (;;) {
        std::string text;
        {
          std::unique_lock lk(qmu);
          qcv.wait(lk, [&] { return !q.empty() || done; });
          if (q.empty()) break;
          text = std::move(q.front());
          q.pop_front();
          qcv.notify_all();
        }
        deliver(text);
      }
      producer.join();
    }
    deliver(fmt::format(R"({{"type":"proxy-req-end","id":"{}","payload":{{"err":""}}}})", id));
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return calls_[id].ended; });
    Reply r = std::move(calls_[id].reply);
    calls_.erase(id);
    return r;
  }

 private:
  struct Call {
    bool acked = false, ended = false;
    Reply reply;
    Sink sink;
  };

  // What the tunnel's reader task does with a message: decode it, hand it to the proxy seam.
  void deliver(const std::string& text) {
    auto f = tunnel::DecodeFrame(text);
    if (!f) {
      std::fprintf(stderr, "bench: a frame did not decode\n");
      std::abort();
    }
    proxy_->HandleFrame(*client_, *f);
  }

  // The platform reading our frames.
  void readLoop() {
    for (;;) {
      std::string text;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || !inbox_.empty(); });
        if (inbox_.empty()) return;
        text = std::move(inbox_.front());
        inbox_.pop_front();
      }
      if (text.starts_with(R"({"type":"proxy-data")")) {
        // The one large frame: the base64 text sits between the only pair of quotes after "b64".
        size_t idAt = text.find(R"("id":")") + 6;
        std::string id = text.substr(idAt, text.find('"', idAt) - idAt);
        size_t b = text.find(R"("b64":")") + 7;
        size_t e = text.find('"', b);
        auto bytes = base64::Decode(std::string_view(text).substr(b, e - b));
        if (!bytes) std::abort();
        Sink sink;
        {
          std::lock_guard lk(mu_);
          auto& c = calls_[id];
          c.reply.bytes += static_cast<int64_t>(bytes->size());
          if (c.sink) {
            sink = c.sink;
          } else {
            c.reply.body += *bytes;
          }
        }
        if (sink) sink(*bytes);  // only this thread writes a reply's sink
        continue;
      }
      auto f = tunnel::DecodeFrame(text);
      if (!f) std::abort();
      std::lock_guard lk(mu_);
      auto& c = calls_[f->id];
      if (f->type == "proxy-ack") {
        c.acked = true;
        if (!f->ok) {
          c.reply.error = f->error;
          c.ended = true;
        }
      } else if (f->type == "proxy-http-resp") {
        c.reply.status = nlohmann::json::parse(f->payload)["status"].get<int>();
      } else if (f->type == "proxy-end") {
        c.ended = true;
        if (!f->error.empty()) c.reply.error = f->error;
      }
      cv_.notify_all();
    }
  }

  std::shared_ptr<tunnel::ProxyHandler> proxy_;
  // Delivers the frames; the replies go to the send hook, never through it.
  std::shared_ptr<tunnel::Client> client_ = tunnel::New("bench", {});
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  std::map<std::string, Call> calls_;
  bool stop_ = false;
  int seq_ = 0;
  std::thread reader_;
};

}  // namespace bench
