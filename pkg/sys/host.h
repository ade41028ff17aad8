#pragma once
// This computer's name, the process's own argument list and its standard streams.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

// The computer's host name; empty when it cannot be read.
std::string Hostname();

// This process's id.
int64_t ProcessID();

// Keeps the process's argument list (call once from main, before anything reads it). On Windows
// Args reads the list from the system, argv is kept only for WipeArgs, and it may be null.
void InitArgs(int argc, char** argv);

// The arguments after the program path, in UTF-8.
std::vector<std::string> Args();

// Overwrites, in the process's own argument list, every character of each argument that begins
// with prefix with the letter x, so that the text no longer shows in the process's command line.
// POSIX: the strings of main's argv in place, which is what /proc/<pid>/cmdline shows. Windows:
// the command line of the process parameters (what other processes read, and GetCommandLineW),
// its ANSI copy and main's argv; in the command line the argument's quotes and escapes become
// blanks, so that its length and every other argument stay as they were.
void WipeArgs(std::string_view prefix);

// Puts stdout and stderr in binary mode, so that a line feed is written as it is (Windows text
// mode writes CR LF). stdin stays as it is. Does nothing on POSIX.
void BinaryStdio();

}  // namespace sys
