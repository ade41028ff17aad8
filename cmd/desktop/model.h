#pragma once
// The desktop shell's records: the state shown by the page and the tray, the settings file,
// deep links, and the small pure helpers around them.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace desktop {

// Where the connection stands. The page and the tray know it by its word (ConnStateWord).
enum class ConnState { Disconnected, Confirm, Connecting, Connected, Kicked, Error };
// "disconnected", "confirm", "connecting", "connected", "kicked" or "error".
std::string ConnStateWord(ConnState s);

struct State {
  ConnState Status = ConnState::Disconnected;
  std::string Base, Account, User, AccountLabel, DeviceName, OS, Message, Version;
  bool operator==(const State&) const = default;
};
nlohmann::ordered_json StateJSON(const State& s);

struct Settings {
  std::string Base;
  std::vector<std::string> Trusted;
  std::string LastHost;
  bool ShareExtEnabled = false;
  bool AutoStartOff = false;
};
// Loads what it can: unknown keys and values of the wrong type are dropped.
Settings DecodeSettings(std::string_view text);
// Two-space indentation, every key, "trusted" null when empty, no final line end.
std::string EncodeSettings(const Settings& s);

struct DeepLink {
  std::string Base, Code;
};
zum::Result<DeepLink> ParseDeepLink(std::string_view text);
// The link with the value of its "code" key replaced by three asterisks.
std::string MaskDeepLink(std::string_view link);

using EnvLookup = std::function<std::string(const char*)>;
std::string BrandTitle(const EnvLookup& env);

// "nickname（name）" when there is a nickname, else the name.
std::string DeviceLabel(const std::string& name, const std::string& nickname);
// How an account is named to the user: "name（user）", the name alone when it equals the user
// or there is no user, else the user.
std::string AccountLabelOf(const std::string& user, const std::string& name);

// The token request body, keys in their fixed order.
std::string TokenRequestBody(const std::string& code, const std::string& hostname);

struct TokenReply {
  std::string Token, Username, DisplayName, DeviceName, DeviceNickname, Error;
  bool Decoded = true;  // false when the text is no JSON object or a known key has another type
};
TokenReply DecodeTokenReply(std::string_view text);

// RFC 3339 local time with seconds, as log lines start.
std::string LogTime();

}  // namespace desktop
