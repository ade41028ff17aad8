#include "cmd/desktop/model.h"

#include <fmt/format.h>

#include <chrono>

#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"

namespace desktop {

using ojson = nlohmann::ordered_json;

std::string ConnStateWord(ConnState s) {
  switch (s) {
    case ConnState::Disconnected: return texts::kStatusDisconnected;
    case ConnState::Confirm: return texts::kStatusConfirm;
    case ConnState::Connecting: return texts::kStatusConnecting;
    case ConnState::Connected: return texts::kStatusConnected;
    case ConnState::Kicked: return texts::kStatusKicked;
    case ConnState::Error: return texts::kStatusError;
  }
  return texts::kStatusDisconnected;
}

nlohmann::ordered_json StateJSON(const State& s) {
  return ojson{{"status", ConnStateWord(s.Status)},         {"base", s.Base},
               {"account", s.Account},       {"user", s.User},
               {"account_label", s.AccountLabel}, {"device_name", s.DeviceName},
               {"os", s.OS},                 {"message", s.Message},
               {"version", s.Version}};
}

Settings DecodeSettings(std::string_view text) {
  Settings s;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return s;
  auto str = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  auto boolean = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  str("base", s.Base);
  str("last_host", s.LastHost);
  boolean("share_ext_enabled", s.ShareExtEnabled);
  boolean("autostart_off", s.AutoStartOff);
  if (auto it = j.find("trusted"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) s.Trusted.push_back(v.get<std::string>());
  return s;
}

std::string EncodeSettings(const Settings& s) {
  ojson j;
  j["base"] = s.Base;
  j["trusted"] = s.Trusted.empty() ? ojson(nullptr) : ojson(s.Trusted);
  j["last_host"] = s.LastHost;
  j["share_ext_enabled"] = s.ShareExtEnabled;
  j["autostart_off"] = s.AutoStartOff;
  return j.dump(2, ' ', false, ojson::error_handler_t::replace);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding: "+" is a blank, "%XX" a byte; false on a broken escape.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

struct Pair {
  std::string key, value;
  size_t valueStart = 0, valueEnd = 0;  // in the original text
};

// The pairs of a query that starts at offset `start` of text and ends at '#' or the end.
std::vector<Pair> queryPairs(std::string_view text, size_t start, size_t end) {
  std::vector<Pair> out;
  size_t i = start;
  while (i < end) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view pair = text.substr(i, amp - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      Pair p;
      if (unescape(k, p.key) && unescape(v, p.value)) {
        p.valueStart = eq == std::string_view::npos ? amp : i + eq + 1;
        p.valueEnd = amp;
        out.push_back(std::move(p));
      }
    }
    i = amp + 1;
  }
  return out;
}

std::string firstValue(const std::vector<Pair>& pairs, std::string_view key) {
  for (const auto& p : pairs)
    if (p.key == key) return p.value;
  return {};
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

zum::Result<DeepLink> ParseDeepLink(std::string_view input) {
  std::string_view t = text::Trim(input);
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return zum::Fail(texts::kNotZumLink);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || !validScheme(t.substr(0, colon)) || text::ToLowerASCII(t.substr(0, colon)) != "zum")
    return zum::Fail(texts::kNotZumLink);
  std::string_view rest = t.substr(colon + 1);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view beforeQuery = rest.substr(0, q);
  std::string host;
  if (beforeQuery.starts_with("//")) {
    std::string_view authority = beforeQuery.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!unescape(authority, host)) return zum::Fail(texts::kNotZumLink);
  }
  if (host != "connect") return zum::Fail(fmt::format(fmt::runtime(texts::kUnknownAction), text::Quote(host)));

  std::vector<Pair> pairs;
  if (q != std::string_view::npos) pairs = queryPairs(rest, q + 1, rest.size());
  std::string base = firstValue(pairs, "base");
  if (base.starts_with("https://")) base.erase(0, 8);
  if (base.starts_with("http://")) base.erase(0, 7);
  if (base.ends_with("/")) base.pop_back();
  std::string code = firstValue(pairs, "code");
  bool baseOK = !base.empty();
  for (char c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') baseOK = false;
  if (!baseOK) return zum::Fail(texts::kBadBase);
  if (code.empty()) return zum::Fail(texts::kNoCode);
  return DeepLink{base, code};
}

std::string MaskDeepLink(std::string_view link) {
  size_t q = link.find('?');
  if (q == std::string_view::npos) return std::string(link);
  size_t end = link.find('#', q);
  if (end == std::string_view::npos) end = link.size();
  std::string out(link);
  auto pairs = queryPairs(link, q + 1, end);
  // From the back, so the earlier offsets stay valid.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->key == "code") out.replace(it->valueStart, it->valueEnd - it->valueStart, "***");
  // A "code" key that does not decode still must not leak: mask any raw "code=" value too.
  for (size_t pos = out.find("code=", q); pos != std::string::npos && pos < out.size(); pos = out.find("code=", pos + 1)) {
    if (pos > 0 && out[pos - 1] != '?' && out[pos - 1] != '&') continue;
    size_t vs = pos + 5, ve = out.find_first_of("&#", vs);
    if (ve == std::string::npos) ve = out.size();
    if (out.compare(vs, ve - vs, "***") != 0) out.replace(vs, ve - vs, "***");
  }
  return out;
}

std::string BrandTitle(const EnvLookup& env) {
  std::string whole = env("ZUM_BRAND_NAME");
  if (!whole.empty()) return whole;
  std::string brand = env("BRAND_NAME");
  if (brand.empty()) brand = texts::kDefaultBrand;
  return brand + texts::kTitleSuffix;
}

std::string DeviceLabel(const std::string& name, const std::string& nickname) {
  if (!nickname.empty()) return fmt::format("{}（{}）", nickname, name);
  return name;
}

std::string AccountLabelOf(const std::string& user, const std::string& name) {
  if (name.empty()) return user;
  if (user.empty() || name == user) return name;
  return fmt::format("{}（{}）", name, user);
}

std::string TokenRequestBody(const std::string& code, const std::string& hostname) {
  ojson j{{"arch", "amd64"}, {"code", code}, {"name", hostname}, {"os", "windows"}};
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

TokenReply DecodeTokenReply(std::string_view text) {
  TokenReply r;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) {
    r.Decoded = false;
    return r;
  }
  bool ok = true;
  auto str = [&](const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    if (it->is_string()) out = it->get<std::string>();
    else ok = false;
  };
  str(j, "error", r.Error);
  str(j, "token", r.Token);
  str(j, "username", r.Username);
  str(j, "display_name", r.DisplayName);
  if (auto it = j.find("device"); it != j.end() && !it->is_null()) {
    if (it->is_object()) {
      str(*it, "name", r.DeviceName);
      str(*it, "nickname", r.DeviceNickname);
    } else {
      ok = false;
    }
  }
  r.Decoded = ok;
  return r;
}

std::string LogTime() {
  // The C library's local time gives the offset as a number on both targets (its %z is the
  // zone's name under the Windows runtime).
  return text::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

}  // namespace desktop
