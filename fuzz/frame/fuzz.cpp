// Tunnel messages: the parser's shortcut for long plain strings must agree with the JSON
// library on every text, and a decoded frame must come back unchanged from its own encoding.
#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/tunnel/frame.h"

namespace {

bool same(const tunnel::Frame& a, const tunnel::Frame& b) {
  return a.type == b.type && a.id == b.id && a.token == b.token && a.capabilities == b.capabilities &&
         a.version == b.version && a.min == b.min && a.username == b.username && a.name == b.name && a.op == b.op &&
         a.payload == b.payload && a.resp == b.resp && a.ok == b.ok && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto want = nlohmann::json::parse(text, nullptr, false);
  const auto got = tunnel::ParseJSON(text);
  FUZZ_CHECK(got.is_discarded() == want.is_discarded());
  if (!want.is_discarded()) FUZZ_CHECK(got == want);
  FUZZ_CHECK(tunnel::AcceptJSON(text) == nlohmann::json::accept(text));

  if (!want.is_discarded()) {
    const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    FUZZ_CHECK(tunnel::DumpJSON(ordered) == ordered.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  const auto frame = tunnel::DecodeFrame(text);
  if (frame) {
    // Raw values lose their blanks on the first pass; from then on nothing may change.
    auto once = tunnel::EncodeFrame(*frame);
    FUZZ_CHECK(once.has_value());
    auto back = tunnel::DecodeFrame(*once);
    FUZZ_CHECK(back.has_value());
    auto twice = tunnel::EncodeFrame(*back);
    FUZZ_CHECK(twice.has_value() && *twice == *once);
    auto again = tunnel::DecodeFrame(*twice);
    FUZZ_CHECK(again.has_value() && same(*again, *back));
  }
  return 0;
}
