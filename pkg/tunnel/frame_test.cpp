/*
 * Pins down the text that EncodeFrame writes and what DecodeFrame takes or refuses, and holds
 * ParseJSON, AcceptJSON and DumpJSON to the answers of nlohmann::json. The codec tests compare
 * with literal text, so key order, omitted keys and spacing all count. The shortcut tests compute
 * the expected result with the library at run time, over fixed and random input, valid and broken.
 * Their long strings matter because the shortcut starts at 256 characters, kLongString in
 * frame.cpp. The tests share no state and can run in any order.
 */
#include "pkg/tunnel/frame.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using tunnel::DecodeFrame;
using tunnel::EncodeFrame;
using tunnel::Frame;

TEST(Frame, EncodeKeepsKeyOrderAndLeavesEmptyKeysOut) {
  Frame f;
  f.type = "x";
  f.error = "e";
  f.ok = true;
  f.resp = "[1, 2]";
  // Only the blanks between tokens may go: the one inside "a b" stays. 1.50 and the order b, a
  // must survive too, which a parse and dump through nlohmann::json would turn into 1.5 and a, b.
  f.payload = "{ \"b\" : \"a b\",\n \"a\": 1.50 }";
  f.op = "op";
  f.name = "N";
  f.username = "u";
  f.min = "v1";
  f.version = "v2.5.0";
  f.capabilities = {"exec", "port"};
  f.token = "t";
  f.id = "i";
  auto text = EncodeFrame(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"type\":\"x\",\"id\":\"i\",\"token\":\"t\",\"capabilities\":[\"exec\",\"port\"],\"version\":\"v2.5.0\","
            "\"min\":\"v1\",\"username\":\"u\",\"name\":\"N\",\"op\":\"op\",\"payload\":{\"b\":\"a b\",\"a\":1.50},"
            "\"resp\":[1,2],\"ok\":true,\"error\":\"e\"}\n");

  Frame bare;
  bare.type = "conn-auto";
  EXPECT_EQ(*EncodeFrame(bare), "{\"type\":\"conn-auto\"}\n");
  // "type" is written even when empty, unlike the other strings.
  Frame empty_type;
  EXPECT_EQ(*EncodeFrame(empty_type), "{\"type\":\"\"}\n");
  Frame ack;
  ack.type = "conn-ack";
  ack.id = "r1";
  // A false ok leaves no trace in the text, so a refusal shows only by its error.
  ack.ok = false;
  ack.error = "本机拒绝";
  EXPECT_EQ(*EncodeFrame(ack), "{\"type\":\"conn-ack\",\"id\":\"r1\",\"error\":\"本机拒绝\"}\n");
}

TEST(Frame, EncodeEscapesAndRefusesBrokenRawJSON) {
  Frame f;
  f.type = "cap-resp";
  // The byte 0xff is not valid UTF-8; the dump replaces it with U+FFFD, the bytes EF BF BD,
  // instead of throwing.
  f.error = "line\n\"q\" \xff";
  EXPECT_EQ(*EncodeFrame(f), "{\"type\":\"cap-resp\",\"error\":\"line\\n\\\"q\\\" \xEF\xBF\xBD\"}\n");
  f.resp = "{not json";
  EXPECT_FALSE(EncodeFrame(f));
  // The text null is valid JSON and not empty, so the key is written; only an empty string leaves
  // it out.
  f.resp = "null";
  EXPECT_EQ(*EncodeFrame(f), "{\"type\":\"cap-resp\",\"resp\":null,\"error\":\"line\\n\\\"q\\\" \xEF\xBF\xBD\"}\n");
}

TEST(Frame, DecodeTakesKnownKeysAndRawPayload) {
  // The "payload" inside "extra" must not be taken: the scanner skips nested values whole. The
  // string in the real payload holds a brace, an escaped quote and a bracket, none of which may
  // count as structure.
  auto f = DecodeFrame(
      "{\"type\":\"cap-req\",\"id\":\"c1\",\"op\":\"exec\",\"extra\":{\"payload\":0},"
      "\"payload\": {\"command\" : \"dir\", \"n\": 1e3, \"s\":\"}\\\"]\"} ,\"ok\":true}\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "cap-req");
  EXPECT_EQ(f->id, "c1");
  EXPECT_EQ(f->op, "exec");
  // Decoding keeps the raw text as it came, blanks and 1e3 included; only encoding compacts.
  EXPECT_EQ(f->payload, "{\"command\" : \"dir\", \"n\": 1e3, \"s\":\"}\\\"]\"}");
  EXPECT_TRUE(f->ok);
  EXPECT_EQ(f->resp, "");

  f = DecodeFrame("{\"type\":\"welcome\",\"min\":null,\"username\":\"alice\",\"name\":\"爱丽丝\",\"capabilities\":[\"a\",null]}");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->min, "");
  EXPECT_EQ(f->username, "alice");
  EXPECT_EQ(f->name, "爱丽丝");
  // A null element becomes an empty string, while a null "min" counts as absent.
  EXPECT_EQ(f->capabilities, (std::vector<std::string>{"a", ""}));

  // With a repeated key the last one wins, so "resp" is 7 and not "x".
  f = DecodeFrame("{\"type\":\"cap-resp\",\"resp\":\"x\",\"payload\":[1],\"resp\":7}");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->resp, "7");
  EXPECT_EQ(f->payload, "[1]");

  // A missing "type" does not make the frame invalid, and a null payload is kept as the raw text
  // null.
  f = DecodeFrame("{\"payload\":null}");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "");
  EXPECT_EQ(f->payload, "null");
}

TEST(Frame, DecodeRejectsWhatIsNoFrame) {
  // Broken or trailing text, JSON that is not an object, and known keys of the wrong type.
  for (const char* text : {"", "not json", "[1,2]", "\"s\"", "42", "{\"type\":5}", "{\"type\":\"x\",\"ok\":\"yes\"}",
                           "{\"type\":\"x\",\"capabilities\":\"exec\"}", "{\"type\":\"x\",\"capabilities\":[1]}",
                           "{\"type\":\"x\",\"error\":{}}", "{\"type\":\"ping\"} trailing", "{\"type\":\"ping\""}) {
    EXPECT_FALSE(DecodeFrame(text)) << text;
  }
}

// Long plain strings skip the library's lexer; every text must still parse exactly as the
// library parses it, valid or not.
TEST(Frame, ParseJSONAgreesWithTheLibrary) {
  const std::string b64(40000, 'A');
  const std::string l = std::string(300, 'x');
  // In the second text the string values are numbered 0 to 4, keys not counted. "short" is number
  // 1 and stays, while 0, 2, 3 and 4 are cut and put back. Their different endings would show a
  // value returned to the wrong place.
  const std::string texts[] = {
      "{\"type\":\"proxy-body\",\"id\":\"r1\",\"payload\":{\"b64\":\"" + b64 + "\"}}",
      "{\"a\":[\"" + l + "\",\"short\",\"" + l + "1\",{\"k\":\"" + l + "2\"}],\"b\":\"" + l + "3\"}",
      "\"" + l + "\"",                                     // a string alone
      "{\"" + l + "\" : \"" + l + "v\"}",                 // a long key, blanks before the colon
      "[\"" + l + "\\n\", \"" + l + "\\\"q\"]",           // escapes keep a string in the library's hands
      "[\"" + l + "\u00e9\"]",                            // non-ASCII
      "[\"" + l + "\xff\"]",                              // not UTF-8
      "[\"" + l + "\t\"]",                                // a raw control character
      "{\"a\":\"" + l + "\"",                             // unterminated object
      "{\"a\":\"" + l,                                    // unterminated string
      "{\"a\" \"" + l + "\"}",                            // missing colon
      "{\"a\":\"" + l + "\" \"" + l + "\"}",              // missing comma
      "[\"" + l + "\"] x",                                 // trailing garbage
      "[\"" + l + "\":1]",                                 // a colon after an array element
      "[1, 2.50, true, null, \"x\"]",
      "",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 80));
    auto want = nlohmann::json::parse(t, nullptr, false);
    auto got = tunnel::ParseJSON(t);
    EXPECT_EQ(got.is_discarded(), want.is_discarded());
    if (!want.is_discarded()) {
      EXPECT_EQ(got, want);
    }
    // AcceptJSON parses the skeleton only, so the cut must not turn a broken text into a valid one
    // or the reverse.
    EXPECT_EQ(tunnel::AcceptJSON(t), nlohmann::json::accept(t));
  }
}

// Random texts around the fast path's edges: long strings with a stray quote, escape, control
// or non-ASCII byte at any place, cut anywhere.
TEST(Frame, ParseJSONAgreesWithTheLibraryOnRandomTexts) {
  // The seed is fixed, so a failing text comes back when the same build runs again.
  std::mt19937 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string odd[] = {"\"", "\\", "\\\"", "\\n", "\\u00e9", "\\u12", "\x01", "\t", "\xc3\xa9", "\xff", " ", ":", ","};
  auto longString = [&] {
    // Lengths from 1 to 400 fall on both sides of the 256 limit.
    std::string v(static_cast<size_t>(1 + pick(400)), 'a');
    for (auto& c : v) {
      c = static_cast<char>(' ' + 1 + pick(94));  // printable, never a blank
      if (c == '"' || c == '\\') c = 'x';
    }
    // Inserts none, one or two of the 13 odd pieces, at any place including the very end.
    for (int k = pick(3); k > 0; --k) v.insert(static_cast<size_t>(pick(static_cast<int>(v.size()) + 1)), odd[pick(13)]);
    return v;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string t = "{\"type\":\"proxy-body\",\"id\":\"r" + std::to_string(i) + "\",\"payload\":{\"b64\":\"" + longString() +
                    "\",\"list\":[\"" + longString() + "\", " + std::to_string(pick(100)) + ", \"" + longString() + "\"]}}";
    // Break it: a stray character somewhere, or a cut.
    switch (pick(4)) {
      case 0: t.insert(static_cast<size_t>(pick(static_cast<int>(t.size()))), odd[pick(13)]); break;
      // The new length is below the old one, so at least the final brace is lost. The two
      // remaining cases leave the text as built.
      case 1: t.resize(static_cast<size_t>(pick(static_cast<int>(t.size())))); break;
      default: break;
    }
    auto want = nlohmann::json::parse(t, nullptr, false);
    auto got = tunnel::ParseJSON(t);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << t;
    if (!want.is_discarded()) {
      ASSERT_EQ(got, want) << t;
    }
    ASSERT_EQ(tunnel::AcceptJSON(t), nlohmann::json::accept(t)) << t;
  }
}

TEST(Frame, DumpJSONAgreesWithTheLibrary) {
  using oj = nlohmann::ordered_json;
  const std::string l(300, 'x');
  // The strings with a quote or a backslash test both conditions of the shortcut. With a quote,
  // the scan of the 304 quoted bytes ends at 302, too early. With a final backslash it reaches the
  // end, 303, but reports the string as not plain. Both then go through the library.
  const oj values[] = {
      oj{{"b64", std::string(40000, 'A') + "+/=="}},
      oj{{"z", 1}, {"a", oj::array({l, "short", l + "\"q", l + "\\", l + "\n", l + "\x7f", l + "\xc3\xa9", l + "\xff"})}},
      oj{{"nested", oj{{"k", oj::array({oj::object(), oj::array(), nullptr, true, 2.5, -3})}}}, {l, l}},
      oj(l),
      oj(nullptr),
  };
  for (const auto& v : values) {
    EXPECT_EQ(tunnel::DumpJSON(v), v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(Frame, LongPayloadsRoundTrip) {
  const std::string b64 = std::string(32768, 'Q') + "+/09==";
  Frame f;
  f.type = "proxy-data";
  f.id = "r1";
  // The blanks around the key and value are gone after encoding, so the decoded payload is the
  // compact text, not this one.
  f.payload = "{ \"b64\" : \"" + b64 + "\" }";
  auto text = EncodeFrame(f);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"type\":\"proxy-data\",\"id\":\"r1\",\"payload\":{\"b64\":\"" + b64 + "\"}}\n");
  auto back = DecodeFrame(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "{\"b64\":\"" + b64 + "\"}");
  EXPECT_EQ(tunnel::ParseJSON(back->payload)["b64"], b64);
}

TEST(Frame, WsURL) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://HOST:8443/", "wss://HOST:8443/local/ws"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/local/ws"},
      {"http://h", "ws://h/local/ws"},
      {"https://h/base/", "wss://h/base/local/ws"},
      {"ws://already", "ws://already/local/ws"},
      {"", "/local/ws"},
  };
  for (auto [base, want] : cases) EXPECT_EQ(tunnel::wsURL(base), want) << base;
}

TEST(Frame, VersionLess) {
  EXPECT_TRUE(tunnel::versionLess("v2.5.0", "v2.6.0"));
  // A missing part counts as zero, so these two are equal.
  EXPECT_FALSE(tunnel::versionLess("v2.5.0", "2.5"));
  EXPECT_FALSE(tunnel::versionLess("v2.5.0", "v2.5.0-beta"));
  EXPECT_FALSE(tunnel::versionLess("v2.5.0", "abc"));
  // Parts compare as numbers: 2 is below 10, though "v10" sorts before "v2" as text.
  EXPECT_TRUE(tunnel::versionLess("v2.5.0", "v10"));
  EXPECT_FALSE(tunnel::versionLess("v2.10.0", "v2.9.9"));
}

}  // namespace
