// "/search": text search with rg or grep inside a shared directory.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "pkg/base/text.h"
#include "pkg/base/watchdog.h"
#include "pkg/fsserver/search.h"
#include "pkg/fsserver/service.h"
#include "pkg/fsserver/texts.h"

namespace fsserver {

std::optional<SearchMatch> ParseSearchLine(std::string_view line) {
  // "^(.+?):(\d+):(.*)$": the shortest file part followed by ":", digits and ":".
  for (size_t p = 1; p < line.size(); p++) {
    if (line[p] != ':') continue;
    size_t q = p + 1;
    while (q < line.size() && line[q] >= '0' && line[q] <= '9') q++;
    if (q == p + 1 || q >= line.size() || line[q] != ':') continue;
    SearchMatch m;
    std::string_view file = line.substr(0, p);
    if (file.starts_with("./")) file.remove_prefix(2);
    m.file = std::string(file);
    std::from_chars(line.data() + p + 1, line.data() + q, m.line);
    m.text = std::string(line.substr(q + 1));
    return m;
  }
  return std::nullopt;
}

std::vector<std::string> SearchArgs(const std::string& engine, const std::string& exe, const std::string& pattern,
                                    const std::string& glob) {
  std::vector<std::string> a{exe};
  if (engine == "rg") {
    a.insert(a.end(), {"--line-number", "--no-heading", "--max-columns", "400", "-e", pattern});
    if (!glob.empty()) a.insert(a.end(), {"--glob", glob});
  } else {
    a.insert(a.end(), {"-r", "-I", "-n", "-e", pattern});
    if (!glob.empty()) a.insert(a.end(), {"--include", glob});
  }
  a.push_back(".");
  return a;
}

namespace {

// The tool by name, as an executable only: on Windows a .cmd or .bat would run through cmd,
// which reads the query as part of a command line.
std::optional<std::string> findTool(const Deps& deps, const std::string& name) {
#ifdef _WIN32
  auto p = deps.lookPath(name + ".exe");
  if (!p) return std::nullopt;
  std::string lower = text::ToLowerASCII(*p);
  if (!lower.ends_with(".exe")) return std::nullopt;
  return *p;
#else
  auto p = deps.lookPath(name);
  if (!p) return std::nullopt;
  return *p;
#endif
}

// Splits a byte stream into lines of at most kMaxLine bytes (a line feed ends a line, a
// carriage return before it is dropped); stops at the first longer line.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 1048576;
  explicit LineReader(SearchProcess& p) : p_(p) { buf_.reserve(65536); }

  // false at the end of the output, on a read error or at an overlong line.
  bool Next(std::string& line) {
    for (;;) {
      size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        line.assign(buf_, start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = nl + 1;
        return true;
      }
      if (eof_) {
        if (start_ >= buf_.size()) return false;
        line.assign(buf_, start_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start_ = buf_.size();
        return true;
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      if (buf_.size() >= kMaxLine) return false;  // a line that does not fit
      size_t room = std::min<size_t>(kMaxLine - buf_.size(), 65536);
      size_t old = buf_.size();
      buf_.resize(old + room);
      auto n = p_.Read(buf_.data() + old, room);
      buf_.resize(old + (n ? *n : 0));
      if (!n || *n == 0) eof_ = true;
    }
  }

 private:
  SearchProcess& p_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

}  // namespace

void HandleSearch(Ctx& c) {
  auto r = Resolve(c.deps, c.q.Get("path"));
  if (!r) return WriteErr(c.w, r.error());
  auto st = StatAllowed(r->abs);
  if (!st) return WriteErr(c.w, st.error());
  if (st->kind != sys::FileKind::Dir) return WriteErr(c.w, 400, "not_a_dir", texts::kNotADir + r->abs);
  std::string pattern = c.q.Get("q");
  if (pattern.empty()) return WriteErr(c.w, 400, "bad_request", texts::kQueryRequired);
  std::string glob = c.q.Get("glob");
  size_t limit = 200;
  if (auto v = ParseInt64(c.q.Get("max")); v && *v > 0) limit = static_cast<size_t>(std::min<int64_t>(*v, 1000));

  std::string engine;
  std::optional<std::string> exe = findTool(c.deps, "rg");
  if (exe) {
    engine = "rg";
  } else if ((exe = findTool(c.deps, "grep"))) {
    engine = "grep";
  } else {
    return WriteErr(c.w, 500, "search_unavailable", texts::kSearchUnavailable);
  }
  auto proc = c.deps.startSearch(SearchArgs(engine, *exe, pattern, glob), r->abs);
  if (!proc) return WriteErr(c.w, 500, "search_failed", proc.error().message);

  Json matches = Json::array();
  size_t count = 0, lines = 0;
  bool truncated = false;
  {
    SearchProcess* running = proc->get();
    zum::Watchdog dog(c.deps.searchTimeout, [running] { running->Kill(); });
    LineReader reader(**proc);
    std::string line;
    while (reader.Next(line)) {
      lines++;
      if (count >= limit) {
        truncated = true;
        (*proc)->Kill();
        break;
      }
      auto m = ParseSearchLine(line);
      if (!m) continue;
      matches.push_back(Json{{"file", std::move(m->file)}, {"line", m->line}, {"text", std::move(m->text)}});
      count++;
    }
    auto code = (*proc)->Wait();
    dog.Stop();
    if (dog.Fired()) truncated = true;
    // An exit status 2 without a single output line is the tool failing (bad pattern, bad
    // glob, unreadable folder), not a search without hits.
    if (!truncated && lines == 0 && code && *code == 2)
      return WriteErr(c.w, 500, "search_failed", fmt::format(fmt::runtime(texts::kSearchExit2), engine));
  }
  WriteJSON(c.w, Json{{"engine", engine},
                      {"matches", std::move(matches)},
                      {"path", r->abs},
                      {"total", count},
                      {"truncated", truncated}});
}

}  // namespace fsserver
