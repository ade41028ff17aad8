#pragma once
// SHA-256, fed in pieces.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sys {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  // A hasher in the same state, fed apart from this one; null when none can be had.
  std::unique_ptr<Sha256> Clone() const;
  // The digest; the hasher must not be fed afterwards.
  std::array<uint8_t, 32> Final();
  // The digest as 64 lower-case hex digits.
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-256 of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace sys
