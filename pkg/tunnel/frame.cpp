#include "pkg/tunnel/frame.h"

#include <nlohmann/json.hpp>

#include "pkg/version/version.h"

namespace tunnel {
namespace {

using json = nlohmann::json;

std::string dumpString(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Raw JSON with the white space between tokens removed, as it goes on the wire.
std::optional<std::string> compactRaw(std::string_view raw) {
  if (!json::accept(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < raw.size()) {
        out += raw[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (!isSpace(c)) {
      out += c;
    }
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
  void str() {  // at the opening quote
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return;
      }
    }
  }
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
  json j = json::parse(text, nullptr, false);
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
