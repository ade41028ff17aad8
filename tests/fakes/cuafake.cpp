// Stand-in for the computer-use driver: speaks MCP (one JSON message per line) on standard input
// and output. Every line it receives is appended to FAKE_CUA_LOG, its arguments (blank-separated)
// to FAKE_CUA_ARGV, its process id to FAKE_CUA_PID.
//
// FAKE_CUA_TOOLS   the "tools" array of the tools/list result (default: two tools)
// FAKE_CUA_RESULT  the tools/call result (default: {"content":[...],"params":<the params received>})
// FAKE_CUA_BIG     a tools/call result of about this many bytes: {"blob":"xxx..."}
// FAKE_CUA_NOISE   a line printed on standard output before each answer (not JSON)
// FAKE_CUA_STDERR  written to standard error at the start
// FAKE_CUA_MODE    comma-separated: silent-init (never answers initialize), hang-call (never
//                  answers tools/call), exit-call (exits on tools/call), rpc-error (tools/call
//                  answers a JSON-RPC error), method-first (a request of its own with the pending
//                  id before the answer), no-result (a response without result), stop-reading
//                  (stops reading its input after tools/list), crlf (answers end in CR LF)
#include <cstdio>
#include <iostream>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "tests/fakes/fakeio.h"

namespace {

bool hasMode(const std::string& mode) {
  std::string modes = "," + fakeio::env("FAKE_CUA_MODE") + ",";
  return modes.find("," + mode + ",") != std::string::npos;
}

void log(const std::string& line) {
  if (auto path = fakeio::env("FAKE_CUA_LOG"); !path.empty()) fakeio::writeFile(path, line + "\n", true);
}

void send(const std::string& line) {
  if (auto noise = fakeio::env("FAKE_CUA_NOISE"); !noise.empty()) std::fputs((noise + "\n").c_str(), stdout);
  std::string out = line + (hasMode("crlf") ? "\r\n" : "\n");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The text after "key": up to the next comma or brace (ids), or the string's content (methods).
std::string field(const std::string& line, const std::string& key, bool quoted) {
  std::string marker = "\"" + key + "\":" + (quoted ? "\"" : "");
  auto at = line.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  auto end = line.find_first_of(quoted ? "\"" : ",}", at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The client writes params last: everything after "params": but the closing brace.
std::string params(const std::string& line) {
  auto at = line.find("\"params\":");
  if (at == std::string::npos) return "null";
  at += 9;
  return line.substr(at, line.size() - at - 1);
}

std::string defaultTools() {
  return R"([{"name":"click","description":"Click at a point","inputSchema":{"type":"object","properties":{"x":{"type":"integer"},"y":{"type":"integer"}}}},)"
         R"({"name":"screenshot"}])";
}

void sleepForever() {
  for (;;) fakeio::sleepMs(1000);
}

}  // namespace

int main(int argc, char** argv) {
  fakeio::binaryOutput();
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  auto args = fakeio::args(argc, argv);
  if (args.size() == 2 && args[1] == "--version") {
    std::fputs("cua-driver 1.4.2\n", stdout);
    return 0;
  }
  if (auto path = fakeio::env("FAKE_CUA_ARGV"); !path.empty()) {
    std::string joined;
    for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
    fakeio::writeFile(path, joined + "\n", true);
  }
  if (auto path = fakeio::env("FAKE_CUA_PID"); !path.empty()) {
#ifdef _WIN32
    fakeio::writeFile(path, std::to_string(GetCurrentProcessId()));
#else
    fakeio::writeFile(path, std::to_string(getpid()));
#endif
  }
  if (auto err = fakeio::env("FAKE_CUA_STDERR"); !err.empty()) {
    std::fputs(fakeio::unescape(err).c_str(), stderr);
    std::fflush(stderr);
  }
  for (std::string line; std::getline(std::cin, line);) {
    log(line);
    std::string id = field(line, "id", false);
    std::string method = field(line, "method", true);
    if (id.empty()) continue;  // a notification
    std::string head = R"({"jsonrpc":"2.0","id":)" + id;
    if (method == "initialize") {
      if (hasMode("silent-init")) continue;
      send(head + R"(,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"cua-driver","version":"1.4.2"}}})");
    } else if (method == "tools/list") {
      std::string tools = fakeio::env("FAKE_CUA_TOOLS");
      send(head + R"(,"result":{"tools":)" + (tools.empty() ? defaultTools() : tools) + "}}");
      if (hasMode("stop-reading")) sleepForever();
    } else if (method == "tools/call") {
      if (hasMode("hang-call")) continue;
      if (hasMode("exit-call")) return 3;
      if (hasMode("method-first")) send(head + R"(,"method":"sampling/createMessage","params":{}})");
      if (hasMode("rpc-error")) {
        send(head + R"(,"error":{"code":-32602,"message":"unknown tool","data":{"hint":1}}})");
      } else if (hasMode("no-result")) {
        send(head + "}");
      } else if (auto big = fakeio::env("FAKE_CUA_BIG"); !big.empty()) {
        send(head + R"(,"result":{"blob":")" + std::string(std::stoul(big), 'x') + "\"}}");
      } else if (auto result = fakeio::env("FAKE_CUA_RESULT"); !result.empty()) {
        send(head + R"(,"result":)" + result + "}");
      } else {
        send(head + R"(,"result":{"content":[{"type":"text","text":"ok"}],"params":)" + params(line) + "}}");
      }
    } else {
      send(head + R"(,"error":{"code":-32601,"message":"method not found"}})");
    }
  }
  return 0;
}
