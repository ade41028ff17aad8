#pragma once
#include <array>
#include <string_view>

namespace version {

// The program version text, fixed when the programs are built (for example "v2.5.0").
std::string_view Version();

// An optional leading "v" and three dot-separated decimal numbers; reading stops at the
// first part that does not parse and the parts not read count 0 ("2.5" is 2.5.0,
// "v2.5.0-beta" is 2.5.0, "abc" is 0.0.0).
std::array<long long, 3> Parse(std::string_view v);

// a < b, comparing the three numbers in order.
bool Less(std::string_view a, std::string_view b);

}  // namespace version
