#pragma once
// SHA-256, fed in pieces.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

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

class FileReader;
// SHA-256 of what f holds from its position on, at most max bytes (fewer where the file ends),
// as 64 lower-case hex digits; the first read error otherwise.
zum::Result<std::string> Sha256File(FileReader& f, int64_t max = INT64_MAX);

}  // namespace sys
