/*
 * Tests Base64 with known pairs, malformed strings and random data. The last test compares Decode
 * with a slow, simple decoder, which settles both whether a damaged text is valid and which byte
 * the error must name.
 */
#include "pkg/base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(Base64Test, RoundTripsAndRefusesGarbage) {
  // The last case gives its length because it contains a NUL: FF FE 00 splits into 63, 63, 56, 0,
  // which is "//4A".
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.plain), c.coded);
    EXPECT_EQ(*base64::Decode(c.coded), c.plain);
  }
  // In order: two wrong lengths, padding too early, a foreign character, padding before the last
  // quad, and a letter after padding.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g="}) EXPECT_FALSE(base64::Decode(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*base64::Decode(base64::Encode(all)), all);
}

// The decoding rules written out plainly, one character and six bits at a time: padding is
// one or two '=' closing the last quad; the first character breaking a rule is named.
zum::Result<std::string> plainDecode(std::string_view in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto corrupt = [](size_t at) { return std::unexpected(zum::Error{"illegal base64 data at input byte " + std::to_string(at), {}}); };
  const size_t n = in.size();
  // Names the start of the incomplete quad: length 6 gives 4.
  if (n % 4 != 0) return corrupt(n / 4 * 4);
  std::string out;
  bool padding = false;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < n; i++) {
    if (in[i] == '=' && i + 4 >= n && i % 4 >= 2) {
      padding = true;
      continue;
    }
    size_t v = kAlphabet.find(in[i]);
    if (padding || v == std::string::npos) return corrupt(i);
    bits = (bits << 6) | static_cast<uint32_t>(v);
    held += 6;
    // For "Zg==", 25 and 32 join to 1632 with 12 bits held; 1632 >> 4 is 102, "f", and the 4 bits
    // left over are dropped.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 255));
    }
  }
  return out;
}

TEST(Base64Test, DecodeAgreesWithThePlainDecoderOnRandomAndDamagedText) {
  // A fixed seed repeats the same inputs on each run, so a failure can be reproduced from its size
  // and round.
  std::mt19937 rng(3);
  for (size_t size : {0, 1, 2, 3, 4, 5, 47, 48, 49, 32767, 32768, 32769, 100000}) {
    for (int round = 0; round < 8; round++) {
      std::string plain(size, '\0');
      for (auto& ch : plain) ch = static_cast<char>(rng());
      std::string text = base64::Encode(plain);
      // Round 0 as it is; then one or two bytes replaced by anything (padding, NUL, high
      // bytes, letters), or the text cut short.
      if (round > 0 && !text.empty()) {
        for (int hits = 1 + round % 2; hits > 0; hits--) {
          // Damage may hit the same place twice or leave valid text, so the plain decoder decides
          // what to expect.
          size_t at = rng() % text.size();
          const char picks[] = {'=', '\0', '\xff', '-', 'A', '/', ' ', '\x80'};
          text[at] = round == 7 ? static_cast<char>(rng()) : picks[rng() % sizeof picks];
        }
        if (round == 6) text.resize(rng() % (text.size() + 1));
      }
      auto got = base64::Decode(text);
      auto want = plainDecode(text);
      ASSERT_EQ(got.has_value(), want.has_value()) << size << "/" << round;
      if (want) {
        EXPECT_TRUE(*got == *want) << size << "/" << round;
      } else {
        // Equal messages mean equal offsets.
        EXPECT_EQ(got.error().message, want.error().message) << size << "/" << round;
      }
      if (round == 0) {
        EXPECT_TRUE(*got == plain);
      }
    }
  }
}

}  // namespace
