/*
 * Decides whether a host given as text may be used as a target: it must parse as a literal
 * address, which then has to be loopback or share the prefix bits of an entry in the allow list.
 * Host and network texts go through the same parser, so an IPv4-mapped IPv6 form is compared as
 * plain IPv4 on either side. An entry that does not parse simply fails to match, and the search
 * goes on with the next one.
 */
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "pkg/proxy/proxy.h"

namespace proxy {

namespace {

using boost::asio::ip::address;

// Four decimal parts: some systems also read short forms such as 127.1.
bool dottedQuad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') j++;
    if (j == i || j - i > 3) return false;
    parts++;
    if (j == s.size()) break;
    if (s[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4;
}

// A literal address, IPv4-mapped IPv6 taken as IPv4; no zones, no names.
std::optional<address> literal(std::string_view s) {
  if (s.empty() || s.find('%') != std::string_view::npos) return std::nullopt;
  if (s.find(':') == std::string_view::npos && !dottedQuad(s)) return std::nullopt;
  boost::system::error_code ec;
  address a = boost::asio::ip::make_address(s, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

std::vector<uint8_t> bytesOf(const address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool inNetwork(const address& a, std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = literal(cidr.substr(0, slash));
  if (!net) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size() || bitsText.empty()) return false;
  // An IPv4 network written in IPv6 form keeps its prefix relative to 128 bits.
  bool mappedForm = cidr.substr(0, slash).find(':') != std::string_view::npos && net->is_v4();
  if (mappedForm) bits -= 96;
  int max = net->is_v4() ? 32 : 128;
  if (bits < 0 || bits > max) return false;
  if (net->is_v4() != a.is_v4()) return false;
  auto x = bytesOf(a), n = bytesOf(*net);
  // Bits run from the most significant one: /8 compares i = 0 to 7, all in byte 0, while /0
  // compares nothing and matches the whole address family.
  for (int i = 0; i < bits; i++) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((x[byte] >> bit) & 1) != ((n[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

bool NetAllowed(const std::string& host, const std::vector<std::string>& allow) {
  auto a = literal(host);
  if (!a) return false;
  if (a->is_loopback()) return true;
  for (auto& cidr : allow)
    if (inNetwork(*a, cidr)) return true;
  return false;
}

}  // namespace proxy
