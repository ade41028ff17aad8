#pragma once
// File names the program proposes.
#include <ctime>
#include <string>
#include <string_view>

namespace snipwell {

// The local time of t as yyyymmdd-hhmmss.
std::string timeStamp(std::time_t t);

// "CorvaneShot-<stamp>.png" in folder.
std::string shotFileName(std::string_view folder, std::time_t t);

// The save dialog's proposal: in the home folder's "Pictures" when that is a folder, else in
// the temporary folder, named by the local time now.
std::string defaultShotName();

}  // namespace snipwell
