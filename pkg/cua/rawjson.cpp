/*
 * Splits JSON by scanning its text and hands back slices of it, leaving numbers as they were
 * written. The scanners check no syntax, so text from outside has to pass Validate first. eachItem
 * walks one level, using skipValue and skipString to find where each item ends; Members and
 * Elements then compact and copy the slices. A nested value comes back as text that can be taken
 * apart by another call. Only syntax checks and the coding of strings go through the JSON library.
 */
#include "pkg/cua/rawjson.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace cua::rawjson {

namespace {

// Checks the syntax without building the value.
struct Checker : nlohmann::json_sax<nlohmann::json> {
  // Filled by parse_error alone, so it stays empty while the text parses.
  std::string error;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view why = ex.what();
    // Cuts the library's tag: "[json.exception.parse_error.101] parse error at ..." becomes "parse
    // error at ...". A message without the tag is kept whole.
    if (auto close = why.find("] "); why.starts_with("[json.exception.") && close != std::string_view::npos)
      why.remove_prefix(close + 2);
    error = why;
    return false;
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// The end of the string literal that starts at t[i].
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at t[i] (no white space before it).
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] != '{' && t[i] != '[') {
    while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    return i;
  }
  // Depth counts open brackets of both kinds: in {"a":[1]} it goes 1, 2, 1, 0, and the result is
  // 9, just past the last brace.
  size_t depth = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '"') {
      // Strings are jumped over whole, or a bracket inside one would upset the depth.
      i = skipString(t, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// Calls fn(keyLiteral, valueText) for an object, fn({}, valueText) for an array.
template <class Fn>
void eachItem(std::string_view t, Fn fn) {
  size_t i = skipSpace(t, 0);
  // Text that is neither object nor array gives no calls, so Members of null is an empty list.
  if (i >= t.size() || (t[i] != '{' && t[i] != '[')) return;
  const bool object = t[i] == '{';
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] != '}' && t[i] != ']') {
    std::string_view key;
    if (object) {
      size_t end = skipString(t, i);
      key = t.substr(i, end - i);
      i = skipSpace(t, end);
      i = skipSpace(t, i + 1);  // the colon
    }
    size_t end = skipValue(t, i);
    // Both arguments are views into t; a callback that keeps them must copy.
    fn(key, t.substr(i, end - i));
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
}

}  // namespace

zum::Status Validate(std::string_view text) {
  Checker c;
  // The final true demands the end of input after the value, so "{} x" fails.
  bool ok = nlohmann::json::sax_parse(text, &c, nlohmann::json::input_format_t::json, true);
  if (!ok) return zum::Fail(c.error.empty() ? "invalid JSON" : c.error);
  return zum::Ok();
}

std::string Compact(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    // Literals are copied whole to keep the blanks inside them: { "a b" : 1 } becomes {"a b":1}.
    if (t[i] == '"') {
      size_t end = skipString(t, i);
      out.append(t.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(t[i])) out += t[i];
      ++i;
    }
  }
  return out;
}

char KindOf(std::string_view text) {
  size_t i = skipSpace(text, 0);
  // Empty or blank text gives '\0', which no valid value starts with.
  return i < text.size() ? text[i] : '\0';
}

std::vector<std::pair<std::string, std::string>> Members(std::string_view object) {
  std::vector<std::pair<std::string, std::string>> out;
  // Duplicate keys stay separate entries, in the order of the text.
  eachItem(object, [&](std::string_view key, std::string_view value) { out.emplace_back(Unquote(key), Compact(value)); });
  return out;
}

std::vector<std::string> Elements(std::string_view array) {
  std::vector<std::string> out;
  eachItem(array, [&](std::string_view, std::string_view value) { out.push_back(Compact(value)); });
  return out;
}

std::string Quote(std::string_view s) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Unquote(std::string_view literal) {
  try {
    return nlohmann::json::parse(literal).get<std::string>();
  } catch (const nlohmann::json::exception&) {
    // Reached for broken text and for a value that is not a string, so an empty result may also
    // mean failure.
    return {};
  }
}

std::string TypeError(std::string_view text, std::string_view what) {
  std::string_view kind;
  switch (KindOf(text)) {
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case '"': kind = "string"; break;
    case 't':
    case 'f': kind = "bool"; break;
    case 'n': kind = "null"; break;
    // Digits and the minus sign end up here.
    default: kind = "number";
  }
  return fmt::format("json: cannot unmarshal {} into {}", kind, what);
}

}  // namespace cua::rawjson
