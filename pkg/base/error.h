#pragma once
// Errors are values: functions that can fail return Result<T>; nothing throws across a module.
#include <expected>
#include <string>
#include <utility>

namespace zum {

struct Error {
  std::string message;  // the text shown to people, already formatted
  std::string kind;     // identity of a sentinel error, for Is(); empty for plain errors

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Error{std::move(message), std::move(kind)});
}

// Wraps a sentinel into a longer message while keeping its identity (like "%w").
inline Error Wrap(const Error& sentinel, std::string message) { return Error{std::move(message), sentinel.kind}; }

inline bool Is(const Error& e, const Error& sentinel) { return !sentinel.kind.empty() && e.kind == sentinel.kind; }

inline Status Ok() { return {}; }

}  // namespace zum
