#pragma once
// Standard Base64 with padding.
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace base64 {

std::string Encode(std::string_view data);
// Fails on characters outside the alphabet, bad padding or a wrong length, naming the offset.
zum::Result<std::string> Decode(std::string_view text);

}  // namespace base64
