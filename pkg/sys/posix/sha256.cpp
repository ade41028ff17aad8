/*
 * Incremental SHA-256 on an OpenSSL digest context: the constructor starts it, Update feeds it,
 * and Final finishes it and gives the 32 bytes.
 */
#include <openssl/evp.h>

#include "pkg/sys/sha256.h"

namespace sys {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::unique_ptr<Sha256> Sha256::Clone() const {
  // The new object already owns a context; the copy replaces its fresh state, so both hashes then
  // go on separately.
  auto c = std::make_unique<Sha256>();
  if (!c->impl_->ctx || !impl_->ctx || EVP_MD_CTX_copy_ex(c->impl_->ctx, impl_->ctx) != 1) return nullptr;
  return c;
}

std::array<uint8_t, 32> Sha256::Final() {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &n);
  return out;
}

}  // namespace sys
