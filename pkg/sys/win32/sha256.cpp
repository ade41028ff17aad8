/*
 * Computes SHA-256 piece by piece through CNG. Each object owns one hash handle, which Update
 * feeds and Final finishes, after which it takes no more data.
 */
#include <windows.h>
#include <bcrypt.h>

#include "pkg/sys/sha256.h"

namespace sys {

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
};

namespace {

BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return a;
  }();
  return alg;
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCryptCreateHash(sha256Provider(), &impl_->h, nullptr, 0, nullptr, 0, 0);
}

Sha256::~Sha256() {
  if (impl_->h) BCryptDestroyHash(impl_->h);
}

void Sha256::Update(std::string_view data) {
  while (!data.empty()) {
    // Lengths are 32-bit here, so data goes in pieces of at most 1 GiB: 2.5 GiB takes three calls.
    ULONG n = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    BCryptHashData(impl_->h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::unique_ptr<Sha256> Sha256::Clone() const {
  auto c = std::make_unique<Sha256>();
  if (c->impl_->h) BCryptDestroyHash(c->impl_->h);
  // Cleared so that, if duplicating fails, c's destructor does not destroy the same handle again.
  c->impl_->h = nullptr;
  if (!impl_->h || BCryptDuplicateHash(impl_->h, &c->impl_->h, nullptr, 0, 0) != 0) return nullptr;
  return c;
}

std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  BCryptFinishHash(impl_->h, out.data(), 32, 0);
  return out;
}

}  // namespace sys
