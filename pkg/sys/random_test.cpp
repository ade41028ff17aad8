/*
 * Checks lengths, the empty request and the digit set, and that eight draws of 32 bytes differ:
 * the set drops duplicates, so a repeat lowers its size.
 */
#include "pkg/sys/random.h"

#include <gtest/gtest.h>

#include <set>

TEST(Random, BytesDifferAndHexIsLowerCase) {
  EXPECT_EQ(sys::RandomBytes(0)->size(), 0u);
  std::set<std::string> seen;
  for (int i = 0; i < 8; i++) {
    auto b = sys::RandomBytes(32);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->size(), 32u);
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 8u);
  auto h = sys::RandomHex(16);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 32u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos) << *h;
}
