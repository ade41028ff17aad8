/*
 * Gives a test a directory tree with two shares and one directory outside them, and sends requests
 * to a handler without any socket. ServiceTest builds the tree and the dependencies before each
 * test and removes the tree afterwards. Its Get makes a handler over the test's state and passes
 * it through Call to CallWith, which serves one request on a second thread and collects the
 * answer. The state outlives the single request, so a test can run a sequence such as init, chunk
 * and commit.
 */
#pragma once
// Test fixture: temporary shares, a handler over them, and requests through an in-memory stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "pkg/fsserver/fsserver.h"
#include "pkg/fsserver/service.h"
#include "pkg/memhttp/client.h"
#include "pkg/memhttp/conn.h"
#include "pkg/sys/testing.h"

namespace fsserver::testing {

namespace fs = std::filesystem;

// u8string yields char8_t elements, so the bytes are copied into a plain string.
inline std::string U8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// status stays 0 when no response came back. Json throws if the body does not parse; being plain
// json, it sorts the keys and does not show their order in the body.
struct Reply {
  int status = 0;
  memhttp::Headers headers;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body); }
};

// Serves h on one in-memory stream and sends one request whose body comes from body (none:
// no body); with serveStack, the handler runs on a stack of that many bytes.
inline Reply CallWith(const memhttp::Handler& h, const std::string& target, const std::string& method,
                      memhttp::BodySource body, size_t serveStack = 0) {
  auto [client, server] = memhttp::Pipe();
  // RoundTrip below waits on this thread, so the server needs a thread of its own. The handler and
  // the stream are captured by value.
  std::thread srv([s = server, h, serveStack] {
    if (serveStack == 0) return memhttp::Serve(s, h);
    auto ran = sys::testing::RunWithStack(serveStack, [&] { memhttp::Serve(s, h); });
    EXPECT_TRUE(ran) << ran.error().message;
  });
  memhttp::ClientRequest req;
  req.method = method;
  req.target = target;
  req.host = "local.fs";
  // One request per stream: the server has nothing to wait for after its reply, and the join below
  // can finish.
  req.headers.Set("Connection", "close");
  req.body = std::move(body);
  Reply out;
  {
    auto res = memhttp::RoundTrip(client, std::move(req));
    EXPECT_TRUE(res) << res.error().message;
    if (res) {
      out.status = (*res)->status;
      out.headers = (*res)->headers;
      auto all = memhttp::ReadAll(**res);
      EXPECT_TRUE(all);
      if (all) out.body = *all;
    }
  }
  // Reached even after a failed EXPECT, which does not return: a thread destroyed before its join
  // would end the program.
  client->Close();
  srv.join();
  return out;
}

// The same with the whole body at once.
inline Reply Call(const memhttp::Handler& h, const std::string& target, const std::string& method = "GET",
                  std::string body = {}, size_t serveStack = 0) {
  memhttp::BodySource src;
  if (!body.empty()) {
    // The position is shared by copies of the source. For "hello" read 3 bytes at a time it
    // returns 3, 2 and then 0, which ends the body.
    auto at = std::make_shared<size_t>(0);
    src = [at, body](char* b, size_t n) -> zum::Result<size_t> {
      size_t k = std::min(n, body.size() - *at);
      std::copy_n(body.begin() + static_cast<long>(*at), k, b);
      *at += k;
      return k;
    };
  }
  return CallWith(h, target, method, std::move(src), serveStack);
}

// Percent-encodes a query value.
inline std::string Esc(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 index kHex correctly. A blank (0x20) becomes %20, and a
  // UTF-8 character gets one escape per byte.
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Links in the temporary directory's own path are resolved here, so paths built from base_
    // carry none of them.
    base_ = fs::weakly_canonical(fs::temp_directory_path()) / ("zum-fs-" + std::to_string(rd()));
    fs::create_directories(base_ / "s1");
    fs::create_directories(base_ / "s2");
    fs::create_directories(base_ / "outside");
    shares_ = {U8(base_ / "s1"), U8(base_ / "s2")};
    home_ = U8(base_ / "s1");
    // Last, because an override of TestDeps may use shares_ and home_.
    deps_ = TestDeps();
  }
  void TearDown() override {
    (void)sys::testing::RemoveAll(U8(base_));
  }

  virtual Deps TestDeps();

  memhttp::Handler H() { return NewHandler(deps_, state_); }
  Reply Get(const std::string& target, const std::string& method = "GET", std::string body = {}) {
    return Call(H(), target, method, std::move(body), serveStack_);
  }

  void Write(const std::string& rel, std::string_view data) {
    auto p = base_ / fs::u8path(rel);
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when Write
    // returns. Binary mode keeps line feeds as given on Windows.
    std::ofstream(p, std::ios::binary) << data;
  }
  std::string P(const std::string& rel) const { return U8((base_ / fs::u8path(rel)).make_preferred()); }

  fs::path base_;
  std::vector<std::string> shares_;
  std::string home_;
  Deps deps_;
  std::shared_ptr<State> state_ = NewState();
  size_t serveStack_ = 0;  // the handler's stack; 0: a thread's usual one
};

}  // namespace fsserver::testing
