#pragma once
// Pieces of fs.h shared by the two implementations.
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace sys::fsimpl {

// Makes one folder whose parent exists; "not a folder" is the error for a file in the way.
zum::Status mkdirOne(const std::string& path, std::string_view shown, uint32_t mode);
zum::Error notADir(std::string_view path);

// The file that an atomic write of p replaces: the file a link points at, else p itself.
std::string replaceTarget(std::string_view p);

// A fresh name for a temporary file beside target.
zum::Result<std::string> tempSibling(const std::string& target);

}  // namespace sys::fsimpl
