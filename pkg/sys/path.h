#pragma once
// Lexical path helpers for both path flavours, chosen at run time so that each flavour is
// tested on both targets. They behave like Go's path/filepath for the flavour: Windows
// accepts both separators and writes backslashes; nothing here touches the file system.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace sys::path {

enum class Flavor { Posix, Windows };

#ifdef _WIN32
inline constexpr Flavor kNative = Flavor::Windows;
#else
inline constexpr Flavor kNative = Flavor::Posix;
#endif

// '\\' for Windows, '/' for POSIX.
char Separator(Flavor f = kNative);
// Windows takes '/' and '\\'; POSIX only '/'.
bool IsSeparator(char c, Flavor f = kNative);
// ';' for Windows, ':' for POSIX (the separator of PATH).
char ListSeparator(Flavor f = kNative);

// The shortest equivalent path by pure lexical processing: no "." elements, ".." resolved
// where possible ("a/../.." is ".."), no doubled or trailing separators, "" becomes ".".
std::string Clean(std::string_view p, Flavor f = kNative);

// The non-empty parts joined by the separator and cleaned; "" when all are empty.
// Windows keeps "C:" + "a" drive-relative ("C:a").
std::string Join(std::initializer_list<std::string_view> parts, Flavor f = kNative);
inline std::string Join(std::string_view a, std::string_view b, Flavor f = kNative) { return Join({a, b}, f); }

bool IsAbs(std::string_view p, Flavor f = kNative);

// All but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p, Flavor f = kNative);
// The last element, trailing separators removed; "." for "", the separator for a root.
std::string Base(std::string_view p, Flavor f = kNative);

// The names between separators after the volume name, in order; empty names are dropped,
// "." and ".." are kept as they are. "C:\\a\\b\\" gives {"a", "b"}.
std::vector<std::string> Split(std::string_view p, Flavor f = kNative);

// The leading volume name: "C:" or "\\\\host\\share" (also with '/') for Windows; always "" for POSIX.
std::string_view VolumeName(std::string_view p, Flavor f = kNative);

// The relative path that joined to base gives target, lexically. Fails when there is none
// (one absolute and one relative, another volume, base holding ".." that target lacks).
// Elements are compared whole; letter case is ignored for the Windows flavour only.
zum::Result<std::string> Rel(std::string_view base, std::string_view target, Flavor f = kNative);

// Separators to '/' and back (only the Windows flavour changes anything).
std::string ToSlash(std::string_view p, Flavor f = kNative);
std::string FromSlash(std::string_view p, Flavor f = kNative);

// Equality of two names as the flavour's file system sees them: exact for POSIX,
// without regard to letter case for Windows.
bool SameName(std::string_view a, std::string_view b, Flavor f = kNative);

}  // namespace sys::path
