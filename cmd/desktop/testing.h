#pragma once
// Helpers of the desktop shell's tests.
#include <string>

#include "pkg/base/error.h"

namespace desktop::testing {

// The text the user sees for st: "" on success.
inline std::string ErrorText(const zum::Status& st) { return st ? std::string() : st.error().message; }

}  // namespace desktop::testing
