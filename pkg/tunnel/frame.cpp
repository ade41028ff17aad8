#include "pkg/tunnel/frame.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "pkg/version/version.h"

namespace tunnel {
namespace {

using json = nlohmann::json;

std::string dumpString(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True when one of the eight bytes of w is below 0x20, above 0x7e, '"' or '\\'.
bool anySpecial(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t low = (w - kOnes * 0x20) & ~w & kHigh;     // below 0x20 (bytes under 0x80)
  uint64_t high = ((w + kOnes * 0x01) | w) & kHigh;   // 0x7f and above
  return (low | high | zeroByte(w ^ (kOnes * '"')) | zeroByte(w ^ (kOnes * '\\'))) != 0;
}

// The index just past the string that starts with the quote at i (text.size() when it never
// ends); plain tells whether everything inside is printable ASCII other than '"' and '\\'.
size_t stringEnd(std::string_view text, size_t i, bool* plain = nullptr) {
  bool p = true;
  size_t k = i + 1;
  for (;;) {
    // Eight ordinary bytes at a time, then one at a time from the first special one.
    while (k + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + k, 8);
      if (anySpecial(w)) break;
      k += 8;
    }
    if (k >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[k]);
    if (c == '"') {
      if (plain) *plain = p;
      return k + 1;
    }
    if (c == '\\') {
      p = false;
      k += 2;
      continue;
    }
    if (c < 0x20 || c >= 0x7f) p = false;
    ++k;
  }
  if (plain) *plain = false;
  return text.size();
}

// Strings shorter than this go through the library as they are.
constexpr size_t kLongString = 256;

// text with every long plain string value cut down to "", and those values with their order
// among all string values. The cut keeps every token where it was and of the same kind, so
// the skeleton is JSON exactly when text is. A string is a value, not a key, when no ':'
// follows it (in valid JSON; in any other text the parse fails either way).
struct Skeleton {
  std::string text;
  std::vector<std::pair<size_t, std::string_view>> cut;  // (index among string values, value)
};

std::optional<Skeleton> skeleton(std::string_view text) {
  std::optional<Skeleton> sk;
  size_t copied = 0, values = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    bool plain = false;
    size_t end = stringEnd(text, i, &plain);
    size_t next = end;
    while (next < text.size() && isSpace(text[next])) ++next;
    bool key = next < text.size() && text[next] == ':';
    if (!key) {
      if (plain && end - i - 2 >= kLongString) {
        if (!sk) {
          sk.emplace();
          sk->text.reserve(text.size() / 8 + 64);
        }
        sk->text.append(text.substr(copied, i - copied)).append("\"\"");
        sk->cut.emplace_back(values, text.substr(i + 1, end - i - 2));
        copied = end;
      }
      ++values;
    }
    i = end;
  }
  if (sk) sk->text.append(text.substr(copied));
  return sk;
}

// Raw JSON with the white space between tokens removed, as it goes on the wire.
std::optional<std::string> compactRaw(std::string_view raw) {
  if (!AcceptJSON(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (c == '"') {
      size_t end = stringEnd(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
      continue;
    }
    if (!isSpace(c)) out += c;
    ++i;
  }
  return out;
}

// Walks a JSON text that is already known to be valid.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && isSpace(s[i])) ++i;
  }
  void str() { i = stringEnd(s, i); }  // at the opening quote
  void value() {
    if (s[i] == '"') return str();
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
          str();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) {
            ++i;
            return;
          }
        }
        ++i;
      }
      return;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
  }
};

// The raw text of the top-level members "payload" and "resp" (the last one wins, as with
// the decoded object).
void rawMembers(std::string_view text, std::string& payload, std::string& resp) {
  Scanner sc{text};
  sc.ws();
  ++sc.i;  // '{'
  for (;;) {
    sc.ws();
    if (sc.i >= text.size() || text[sc.i] == '}') return;
    size_t key_start = sc.i;
    sc.str();
    std::string key = json::parse(text.substr(key_start, sc.i - key_start)).get<std::string>();
    sc.ws();
    ++sc.i;  // ':'
    sc.ws();
    size_t v_start = sc.i;
    sc.value();
    std::string_view raw = text.substr(v_start, sc.i - v_start);
    if (key == "payload") payload = std::string(raw);
    if (key == "resp") resp = std::string(raw);
    sc.ws();
    if (sc.i < text.size() && text[sc.i] == ',') ++sc.i;
  }
}

bool readString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

json ParseJSON(std::string_view text) {
  auto sk = skeleton(text);
  if (!sk) return json::parse(text, nullptr, false);
  size_t values = 0, next = 0;
  // Value events come in document order; each cut value goes back in its place.
  json::parser_callback_t putBack = [&](int, json::parse_event_t ev, json& v) {
    if (ev == json::parse_event_t::value && v.is_string()) {
      if (next < sk->cut.size() && sk->cut[next].first == values) v = std::string(sk->cut[next++].second);
      ++values;
    }
    return true;
  };
  return json::parse(sk->text, putBack, false);
}

namespace {

void dumpTo(const nlohmann::ordered_json& v, std::string& out) {
  auto dumped = [](const nlohmann::ordered_json& x) { return x.dump(-1, ' ', false, json::error_handler_t::replace); };
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += dumped(nlohmann::ordered_json(it.key()));
      out += ':';
      dumpTo(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      dumpTo(v[i], out);
    }
    out += ']';
  } else if (v.is_string() && v.get_ref<const std::string&>().size() >= kLongString) {
    // Quoted as it is when nothing in it needs escaping.
    const auto& str = v.get_ref<const std::string&>();
    std::string quoted;
    quoted.reserve(str.size() + 2);
    quoted.append(1, '"').append(str).append(1, '"');
    bool plain = false;
    if (stringEnd(quoted, 0, &plain) == quoted.size() && plain) {
      out += quoted;
    } else {
      out += dumped(v);
    }
  } else {
    out += dumped(v);
  }
}

}  // namespace

std::string DumpJSON(const nlohmann::ordered_json& v) {
  std::string out;
  dumpTo(v, out);
  return out;
}

bool AcceptJSON(std::string_view text) {
  auto sk = skeleton(text);
  return json::accept(sk ? std::string_view(sk->text) : text);
}

zum::Result<std::string> EncodeFrame(const Frame& f) {
  std::string out = "{\"type\":" + dumpString(f.type);
  auto add = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    out.append(",\"").append(key).append("\":").append(dumpString(v));
  };
  add("id", f.id);
  add("token", f.token);
  if (!f.capabilities.empty()) {
    out += ",\"capabilities\":" + json(f.capabilities).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  add("version", f.version);
  add("min", f.min);
  add("username", f.username);
  add("name", f.name);
  add("op", f.op);
  for (auto [key, raw] : {std::pair{"payload", &f.payload}, std::pair{"resp", &f.resp}}) {
    if (raw->empty()) continue;
    auto c = compactRaw(*raw);
    if (!c) return zum::Fail(std::string("frame \"") + key + "\" is not valid JSON");
    out.append(",\"").append(key).append("\":").append(*c);
  }
  if (f.ok) out += ",\"ok\":true";
  add("error", f.error);
  out += "}\n";
  return out;
}

std::optional<Frame> DecodeFrame(std::string_view text) try {
  json j = ParseJSON(text);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Frame f;
  if (!readString(j, "type", f.type) || !readString(j, "id", f.id) || !readString(j, "token", f.token) ||
      !readString(j, "version", f.version) || !readString(j, "min", f.min) || !readString(j, "username", f.username) ||
      !readString(j, "name", f.name) || !readString(j, "op", f.op) || !readString(j, "error", f.error))
    return std::nullopt;
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& c : *it) {
      if (c.is_null()) {
        f.capabilities.emplace_back();
      } else if (c.is_string()) {
        f.capabilities.push_back(c.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
  }
  if (auto it = j.find("ok"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    f.ok = it->get<bool>();
  }
  if (j.contains("payload") || j.contains("resp")) rawMembers(text, f.payload, f.resp);
  return f;
} catch (const std::exception&) {
  return std::nullopt;  // not a frame, whatever the decoder disliked
}

std::string wsURL(std::string_view base) {
  std::string s(base);
  if (auto p = s.find("https://"); p != std::string::npos) s.replace(p, 8, "wss://");
  if (auto p = s.find("http://"); p != std::string::npos) s.replace(p, 7, "ws://");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s + "/local/ws";
}

bool versionLess(std::string_view a, std::string_view b) { return version::Less(a, b); }

}  // namespace tunnel
