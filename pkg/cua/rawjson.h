#pragma once
// JSON values kept as their text, so that what the driver and the platform send passes through
// unchanged (member order, numbers of any size). Only the outer levels are taken apart.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace cua::rawjson {

// Whether text is one JSON value; the error is the parser's message.
zum::Status Validate(std::string_view text);

// The value without white space between its tokens. text must be valid.
std::string Compact(std::string_view text);

// The first character of a valid value: '{', '[', '"', 't', 'f', 'n' or the start of a number.
char KindOf(std::string_view text);

// The members of a valid object as (decoded key, compact value text), in their order.
std::vector<std::pair<std::string, std::string>> Members(std::string_view object);
// The elements of a valid array as compact value texts.
std::vector<std::string> Elements(std::string_view array);

// A JSON string literal of s.
std::string Quote(std::string_view s);

// The decoded text of a valid string literal.
std::string Unquote(std::string_view literal);

// "json: cannot unmarshal <kind> into <what>".
std::string TypeError(std::string_view text, std::string_view what);

}  // namespace cua::rawjson
