#include "pkg/base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64Test, RoundTripsAndRefusesGarbage) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.plain), c.coded);
    EXPECT_EQ(*base64::Decode(c.coded), c.plain);
  }
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g="}) EXPECT_FALSE(base64::Decode(bad)) << bad;
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(*base64::Decode(base64::Encode(all)), all);
}

}  // namespace
