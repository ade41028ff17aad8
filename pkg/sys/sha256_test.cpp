/*
 * Compares digests with known values, fed whole and in pieces, and checks that a clone and its
 * source go on separately.
 */
#include "pkg/sys/sha256.h"

#include <gtest/gtest.h>

namespace {

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sys::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sys::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sys::Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.FinalHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, CloneGoesOnFromTheSameStateAlone) {
  sys::Sha256 h;
  h.Update("a");
  auto c = h.Clone();
  ASSERT_NE(c, nullptr);
  c->Update("bc");
  // Fed after the clone was taken: if the two shared state, this x would change the clone's
  // digest.
  h.Update("x");
  EXPECT_EQ(c->FinalHex(), sys::Sha256Hex("abc"));
  EXPECT_EQ(h.FinalHex(), sys::Sha256Hex("ax"));
}

}  // namespace
