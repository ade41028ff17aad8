#pragma once
// Pieces of testing.h that differ between the two implementations.
#include <optional>
#include <string_view>

#include "pkg/base/error.h"

namespace sys::testing::impl {

// Removes a tree from the host's side where the program's own calls cannot (under Wine);
// nullopt where they can.
std::optional<zum::Status> RemoveAllOnHost(std::string_view path);

}  // namespace sys::testing::impl
