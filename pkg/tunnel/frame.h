#pragma once
// Tunnel frames: one JSON object per WebSocket message.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace tunnel {

// Every key but "type" is left out when empty, "ok" when false. "payload" and "resp" hold
// raw JSON text.
struct Frame {
  std::string type;
  std::string id;
  std::string token;
  std::vector<std::string> capabilities;
  std::string version;
  std::string min;
  std::string username;
  std::string name;
  std::string op;
  std::string payload;
  std::string resp;
  bool ok = false;
  std::string error;
};

// The frame's JSON text, keys in the order above, followed by one line feed. Fails only
// when "payload" or "resp" is not valid JSON.
zum::Result<std::string> EncodeFrame(const Frame& f);

// A message that is a JSON object whose known keys have their types; other keys are
// ignored, null counts as absent. Anything else is no frame.
std::optional<Frame> DecodeFrame(std::string_view text);

// nlohmann::json::parse(text, nullptr, false): the value, or a discarded one when text is not
// JSON. Long string values of plain printable ASCII (base64 text and the like) are taken past
// the library's lexer, which goes through them one character at a time.
nlohmann::json ParseJSON(std::string_view text);
// v.dump(-1, ' ', false, error_handler_t::replace), with long plain strings copied as they are.
std::string DumpJSON(const nlohmann::ordered_json& v);
// nlohmann::json::accept(text), with the same shortcut.
bool AcceptJSON(std::string_view text);

// The tunnel endpoint for a platform base URL: "https://" becomes "wss://", "http://"
// becomes "ws://" (first occurrence each), trailing "/" go, "/local/ws" is appended.
std::string wsURL(std::string_view base);

// a < b as program versions ("v2.5.0", "2.5", ...).
bool versionLess(std::string_view a, std::string_view b);

}  // namespace tunnel
