/*
 * Routes requests to their handlers and holds what the handlers share: query parsing, JSON
 * replies, resolving a path against the shares, mapping system errors to replies, a body limit and
 * small helpers. NewHandler sweeps leftover temporary files once, then returns a closure that
 * looks the path up in the route table, builds a Ctx and calls the handler. A path handler such as
 * search calls Resolve and StatAllowed before its own work. JSON replies, good or bad, meet in
 * writeJSONStatus. Requests through one handler share a single read-only Deps and one State.
 */
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "pkg/base/text.h"
#include "pkg/fsserver/routes2.h"
#include "pkg/fsserver/service.h"
#include "pkg/fsserver/state.h"
#include "pkg/fsserver/texts.h"
#include "pkg/sys/walk.h"

namespace fsserver {

// ---- query ----

Query::Query(std::string_view raw) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // An empty pair, or one holding a semicolon, is dropped whole; so is a pair whose escapes do
    // not decode. The rest of the query still counts.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Without "=" the whole pair is the key and the value is empty.
    auto key = memhttp::Unescape(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = memhttp::Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!value) continue;
    // try_emplace keeps the first value: for "a=1&a=2" Get returns "1" while All returns both. It
    // copies, and must run before the next line moves the strings away.
    first_.try_emplace(*key, *value);
    kv_.emplace(std::move(*key), std::move(*value));
  }
}

// A missing key and an empty value both give an empty string, so callers cannot tell them apart.
std::string Query::Get(const std::string& key) const {
  auto it = first_.find(key);
  return it == first_.end() ? std::string{} : it->second;
}

std::vector<std::string> Query::All(const std::string& key) const {
  std::vector<std::string> out;
  auto [b, e] = kv_.equal_range(key);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

// ---- replies ----

std::string EncodeJSON(const Json& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD. The default would throw, and file names
  // or matched text can hold any bytes.
  std::string s = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings JSON has none of these characters, so every one found is inside a text.
  std::string out;
  out.reserve(s.size() + 1);
  for (char ch : s) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(ch);
    }
  }
  out.push_back('\n');
  return out;
}

namespace {
void writeJSONStatus(memhttp::ResponseWriter& w, int status, const Json& v) {
  // Encoded first, because Content-Length must count the final bytes: "<" grows to six, and the
  // closing line feed is included.
  std::string body = EncodeJSON(v);
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}
}  // namespace

void WriteJSON(memhttp::ResponseWriter& w, const Json& v) { writeJSONStatus(w, 200, v); }

void WriteErr(memhttp::ResponseWriter& w, int status, std::string_view code, std::string_view hint) {
  Json j;
  j["error"] = code;
  j["hint"] = hint;
  writeJSONStatus(w, status, j);
}

void WriteErrJSON(memhttp::ResponseWriter& w, int status, const Json& obj) { writeJSONStatus(w, status, obj); }

ErrCode ToErr(const zum::Error& e) { return ErrCode{500, "internal", e.message}; }

// On false the 405 reply has already been written, so the caller must return without writing
// another.
bool RequirePost(Ctx& c) {
  if (c.req.method == "POST") return true;
  WriteErr(c.w, 405, "method_not_allowed", texts::kPostOnly);
  return false;
}

// ---- resolution ----

std::string WindowsNameProblem(std::string_view p) {
  // Leave the volume out: \\?\ or \\.\ prefixes, \\server\share, a drive letter.
  auto isSep = [](char ch) { return ch == '\\' || ch == '/'; };
  // For "\\?\C:\x" this leaves "C:\x", and the drive letter is then removed by the last branch
  // below.
  if (p.size() >= 4 && isSep(p[0]) && isSep(p[1]) && (p[2] == '?' || p[2] == '.') && isSep(p[3])) p.remove_prefix(4);
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    p.remove_prefix(2);
    // Two rounds, one for the server and one for the share name.
    for (int part = 0; part < 2; part++) {
      size_t i = 0;
      while (i < p.size() && !isSep(p[i])) i++;
      p.remove_prefix(i);
      while (!p.empty() && isSep(p.front())) p.remove_prefix(1);
    }
  } else if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.remove_prefix(2);
  }
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  while (!p.empty()) {
    size_t i = 0;
    while (i < p.size() && !isSep(p[i])) i++;
    std::string_view el = p.substr(0, i);
    p.remove_prefix(i);
    while (!p.empty() && isSep(p.front())) p.remove_prefix(1);
    if (el.empty() || el == "." || el == "..") continue;
    // Windows drops trailing dots and spaces when it opens a file, so such a name would reach a
    // different file than the one written.
    if (el.back() == '.' || el.back() == ' ') return std::string(el);
    // With the drive letter gone, a colon would name an alternate data stream, as in "a.txt:s".
    if (el.find(':') != std::string_view::npos) return std::string(el);
    // The stem ends at the first dot, and spaces before it are trimmed next, so "nul.tar.gz" and
    // "NUL .txt" both come down to the device NUL.
    std::string_view stem = el.substr(0, el.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string up = text::ToLowerASCII(stem);
    for (char& ch : up) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    for (auto d : kDevices)
      if (up == d) return std::string(el);
    // Matches COM1 to COM9 and LPT1 to LPT9; "COM0" and "COM10" pass.
    if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
      return std::string(el);
  }
  return {};
}

R<Resolved> Resolve(const Deps& deps, const std::string& path) {
  auto shares = deps.activeShares();
  if (shares.empty()) return Err(403, "no_shares", texts::kNoShares);
  // Trimming serves only this emptiness test; the path goes on with its spaces intact.
  if (text::Trim(path).empty()) return Err(400, "bad_request", texts::kPathRequired);
  std::string p = deps.expandHome(path);
#ifdef _WIN32
  if (!WindowsNameProblem(p).empty()) return Err(400, "bad_request", texts::kBadWindowsName + path);
#endif
  // The first share that accepts the path wins, so the order of activeShares matters when shares
  // overlap. Why a single share refused is dropped: if none accepts, the answer is 403 with the
  // number of shares.
  for (auto& share : shares) {
    auto r = deps.resolvePathLoose(share, p);
    if (r) return Resolved{share, std::move(*r)};
  }
  return Err(403, "outside_shares", fmt::format(fmt::runtime(texts::kOutsideShares), shares.size()));
}

// A share whose real path cannot be found is left out, so positions here need not match those in
// activeShares.
std::vector<std::string> RealShares(const Deps& deps) {
  std::vector<std::string> out;
  for (auto& s : deps.activeShares())
    if (auto real = sys::RealPath(s)) out.push_back(*real);
  return out;
}

ErrCode StatErr(const zum::Error& e, const std::string& path) {
  // Only a missing path becomes 404; other failures become 403 with the system's message.
  if (sys::IsNotExist(e)) return ErrCode{404, "not_found", texts::kPathMissing + path};
  return ErrCode{403, "stat_denied", texts::kStatDenied + e.message};
}

// Does not check the shares itself: callers pass a path that Resolve has returned, as HandleSearch
// does.
R<sys::FileInfo> StatAllowed(const std::string& abs) {
  auto st = sys::Stat(abs);
  if (!st) return std::unexpected(StatErr(st.error(), abs));
  return *st;
}

ErrCode OpenErr(const zum::Error& e, const std::string& path) {
  if (sys::IsNotExist(e)) return ErrCode{404, "not_found", texts::kFileMissing + path};
  return ErrCode{403, "open_denied", texts::kOpenDenied + e.message};
}

// ---- body limiter ----

zum::Result<size_t> LimitBody::Read(char* buf, size_t n) {
  if (remain_ > 0) {
    // remain_ is positive here, so the unsigned comparison is exact. Capping n keeps the count
    // from falling below zero.
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remain_)) n = static_cast<size_t>(remain_);
    auto r = r_(buf, n);
    if (r) remain_ -= static_cast<int64_t>(*r);
    return r;
  }
  // With the allowance used up, one more byte decides: a limit of 10 lets a body of 10 end
  // normally, while an eleventh byte sets tooLarge_ and fails the read.
  char probe[1];
  for (;;) {
    auto r = r_(probe, 1);
    if (!r) return r;
    if (*r == 0) return size_t{0};
    tooLarge_ = true;
    return std::unexpected(kErrBodyTooLarge);
  }
}

// ---- temporary files ----

namespace {

// A share that is a link is swept where it leads; below it links are never followed. The
// share missing, or a folder in it that cannot be read, ends the sweep of that share.
void sweepShare(const std::string& share) {
  auto real = sys::RealPath(share);
  if (!real) return;
  sys::Walk(*real, [](const sys::WalkEntry& e) {
    if (e.err) return sys::WalkStep::Stop;
    // Only regular files with the temporary prefix go. A file that cannot be removed is skipped
    // and the walk continues.
    if (!e.IsRoot() && e.info.kind == sys::FileKind::File && e.info.name.starts_with(kTempPrefix))
      (void)sys::Remove(e.path);
    return sys::WalkStep::Continue;
  });
}

}  // namespace

void SweepTempFiles(const std::vector<std::string>& shares) {
  for (auto& s : shares) sweepShare(s);
}

// ---- helpers ----

std::string JoinPath(const std::string& dir, const std::string& name) {
#ifdef _WIN32
  constexpr char kSep = '\\';
  bool hasSep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
#else
  constexpr char kSep = '/';
  bool hasSep = !dir.empty() && dir.back() == '/';
#endif
  // An empty dir gives the separator followed by name, not the bare name.
  return hasSep ? dir + name : dir + kSep + name;
}

int64_t UnixSeconds(int64_t ns) {
  int64_t s = ns / 1000000000;
  // Division rounds toward zero, so negative times with a remainder need one less: -1500000000
  // gives -1, then -2. Exactly -2000000000 stays -2.
  if (ns % 1000000000 < 0) s--;
  return s;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // Parsing as unsigned refuses a second sign, as in "+-5". The check below refuses overflow and
  // trailing characters such as "12x".
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The magnitude 2^63 is allowed only with a minus sign. Subtracting it from zero in unsigned
    // arithmetic gives the bit pattern of INT64_MIN without signed overflow.
    if (v > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// ---- router ----

namespace {

using Route = void (*)(Ctx&);

// Built on the first call and constant afterwards, so concurrent requests can read it. Paths match
// exactly: "/ls/" finds nothing.
const std::unordered_map<std::string, Route>& routes() {
  // The write, download and upload routes join this table through the same dispatch.
  static const std::unordered_map<std::string, Route> table = {
      {"/ls", HandleLS},     {"/read", HandleRead}, {"/search", HandleSearch},
      {"/fp", HandleFP},     {"/lsdir", HandleLsdir},
      {"/get", HandleGet},   {"/sha", HandleSHA},   {"/watch", HandleWatch},
      {"/write", HandleWrite}, {"/mkdir", HandleMkdir}, {"/mv", HandleMv}, {"/rm", HandleRm}, {"/put", HandlePut},
      {"/put/init", HandlePutInit}, {"/put/chunk", HandlePutChunk}, {"/put/commit", HandlePutCommit},
  };
  return table;
}

std::once_flag sweepOnce;

}  // namespace

std::shared_ptr<State> NewState() { return std::make_shared<State>(); }

memhttp::Handler NewHandler(Deps deps, std::shared_ptr<State> state) {
  // Once per process, not per handler: a later NewHandler call with other shares sweeps nothing.
  // It has to come before deps is moved from on the next line.
  std::call_once(sweepOnce, [&] { SweepTempFiles(deps.activeShares()); });
  auto shared = std::make_shared<const Deps>(std::move(deps));
  return [shared, state](memhttp::Request& req, memhttp::ResponseWriter& w) {
    auto it = routes().find(req.path);
    if (it == routes().end()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write(texts::kNotFoundPage);
      return;
    }
    Ctx c{*shared, *state, req, w, Query(req.rawQuery)};
    try {
      it->second(c);
    } catch (const std::exception& e) {
      // Allocation and JSON failures end here as an internal error.
      WriteErr(w, ToErr(zum::Error{e.what(), {}}));
    }
  };
}

}  // namespace fsserver
