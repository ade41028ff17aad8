// Query strings: the first value per key is what Get answers, and any bytes escaped as a query
// value come back exactly.
#include <string>

#include "fuzz/check.h"
#include "pkg/fsserver/service.h"

namespace {

std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  fsserver::Query q(raw);
  // Keys as written between "&" and "=" (unescaped the way the parser does it).
  size_t at = 0;
  while (at <= raw.size()) {
    size_t amp = raw.find('&', at);
    std::string_view pair = raw.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (auto key = memhttp::Unescape(pair.substr(0, pair.find('=')), true)) {
      auto all = q.All(*key);
      FUZZ_CHECK(all.empty() ? q.Get(*key).empty() : q.Get(*key) == all.front());
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }

  fsserver::Query one("k=" + escape(raw) + "&k=second");
  FUZZ_CHECK(one.Get("k") == raw);
  FUZZ_CHECK(one.All("k").size() == 2);
  return 0;
}
