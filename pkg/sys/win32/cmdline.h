#pragma once
// The Windows command line split into its arguments by CommandLineToArgvW's rules, with each
// argument's place in the line, so that an argument can be overwritten where it stands.
#include <string>
#include <string_view>
#include <vector>

namespace sys::win32 {

template <class C>
struct CmdArg {
  size_t begin = 0, end = 0;  // the argument's characters in the line, quotes included
  std::basic_string<C> text;  // the argument as the program receives it
};

// The program path ends at its closing quote, or at the first blank when it is not quoted, and
// takes no escapes. Every later argument: 2n backslashes and a quote are n backslashes and a
// quote that opens or closes quoting; 2n+1 backslashes and a quote are n backslashes and a
// literal quote; other backslashes stand for themselves; inside quotes, a run of quotes yields
// one literal quote per three.
template <class C>
std::vector<CmdArg<C>> SplitCommandLine(std::basic_string_view<C> line) {
  std::vector<CmdArg<C>> out;
  auto blank = [](C c) { return c == C(' ') || c == C('\t'); };
  size_t i = 0, n = line.size();
  CmdArg<C> prog;
  if (i < n && line[i] == C('"')) {
    ++i;
    while (i < n && line[i] != C('"')) prog.text += line[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !blank(line[i])) prog.text += line[i++];
  }
  prog.end = i;
  out.push_back(std::move(prog));
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    CmdArg<C> a;
    a.begin = i;
    int quotes = 0;  // 1 while inside quotes
    size_t backslashes = 0;
    while (i < n && !(blank(line[i]) && quotes == 0)) {
      C c = line[i];
      if (c == C('\\')) {
        a.text += c;
        ++backslashes, ++i;
        continue;
      }
      if (c != C('"')) {
        a.text += c;
        backslashes = 0, ++i;
        continue;
      }
      if (backslashes % 2 == 0) {
        a.text.resize(a.text.size() - backslashes / 2);
        ++quotes;
      } else {
        a.text.resize(a.text.size() - backslashes / 2 - 1);
        a.text += C('"');
      }
      backslashes = 0, ++i;
      for (; i < n && line[i] == C('"'); ++i)
        if (++quotes == 3) a.text += C('"'), quotes = 0;
      if (quotes == 2) quotes = 0;
    }
    a.end = i;
    out.push_back(std::move(a));
  }
  return out;
}

// Overwrites in place every argument that begins with prefix: as many letters x as the argument
// has characters, then blanks for its quotes and escapes, so that the line keeps its length and
// the argument reads as a run of x.
template <class C>
void WipeCommandLine(C* line, size_t size, std::basic_string_view<C> prefix) {
  for (const auto& a : SplitCommandLine(std::basic_string_view<C>(line, size))) {
    if (!std::basic_string_view<C>(a.text).starts_with(prefix)) continue;
    for (size_t k = a.begin; k < a.end; ++k) line[k] = k - a.begin < a.text.size() ? C('x') : C(' ');
  }
}

}  // namespace sys::win32
