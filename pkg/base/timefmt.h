#pragma once
// Times written for people and peers.
#include <chrono>
#include <ctime>
#include <string>

namespace text {

// RFC 3339 in local time with the zone offset ("Z" when it is zero) and the fraction of the
// second up to nine digits, trailing zeros left out: 2026-12-17T08:30:05.12+08:00.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// The same for a time in the zone with the given offset from UTC (for tests and callers
// that know the zone).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);

// The local time of t as strftime writes it with format ("%Y%m%d-%H%M%S": 20261217-163005).
std::string FormatLocal(std::time_t t, const char* format);

}  // namespace text
