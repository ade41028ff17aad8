#include <condition_variable>
#include <utility>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "pkg/relay/internal.h"

namespace relay {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Opens a TCP connection within the limit and closes it at once.
zum::Status dial(const std::string& host, int64_t port, const std::string& addr, std::chrono::milliseconds limit) {
  if (port < 0 || port > 65535) return zum::Fail(fmt::format("dial tcp: address {}: invalid port", addr));
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket sock(io);
    asio::steady_timer timer(io, limit);
    boost::system::error_code result = asio::error::would_block;
    bool timedOut = false;
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut = true;
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
    });
    resolver.async_resolve(host, std::to_string(port), [&](const boost::system::error_code& ec,
                                                           tcp::resolver::results_type endpoints) {
      if (ec) {
        result = ec;
        timer.cancel();
        return;
      }
      asio::async_connect(sock, endpoints, [&](const boost::system::error_code& ec2, const tcp::endpoint&) {
        result = ec2;
        timer.cancel();
      });
    });
    io.run();
    if (timedOut) return zum::Fail(fmt::format("dial tcp {}: i/o timeout", addr));
    if (result) return zum::Fail(fmt::format("dial tcp {}: {}", addr, result.message()));
    boost::system::error_code ignored;
    sock.close(ignored);
    return zum::Ok();
  } catch (const std::exception& e) {
    return zum::Fail(fmt::format("dial tcp {}: {}", addr, e.what()));
  }
}

// Name resolution cannot be cancelled, so the dial runs in a task of its own that may finish
// after the answer has gone out.
zum::Status dialWithin(const std::string& host, int64_t port, const std::string& addr,
                       std::chrono::milliseconds limit) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    zum::Status err;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host, port, addr, limit] {
    zum::Status err = dial(host, port, addr, limit);
    std::lock_guard lk(st->mu);
    st->err = std::move(err);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock lk(st->mu);
  if (!st->cv.wait_for(lk, limit + std::chrono::milliseconds(200), [&] { return st->done; }))
    return zum::Fail(fmt::format("dial tcp {}: i/o timeout", addr));
  return st->err;
}

}  // namespace

zum::Result<std::string> probePort(std::string_view payload, std::chrono::milliseconds limit) {
  auto obj = decodeObject("port", payload);
  if (!obj) return std::unexpected(obj.error());
  std::string host, protocol;
  int64_t port = 0;
  if (auto st = readString("port", *obj, "host", host); !st) return std::unexpected(st.error());
  if (auto st = readInt("port", *obj, "port", port); !st) return std::unexpected(st.error());
  if (auto st = readString("port", *obj, "protocol", protocol); !st) return std::unexpected(st.error());

  const std::string addr =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  if (auto st = dialWithin(host, port, addr, limit); !st)
    return zum::Fail(fmt::format(texts::kUnreachable, addr, st.error().message));
  ojson res;
  res["addr"] = addr;
  res["note"] = texts::kPortNote;
  res["protocol"] = protocol;
  res["reachable"] = true;
  return dumpJSON(res);
}

zum::Result<std::string> Service::opPort(std::string_view payload) { return probePort(payload, std::chrono::seconds(3)); }

}  // namespace relay
