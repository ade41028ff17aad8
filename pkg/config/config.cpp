/*
 * Keeps the decoded configuration file in one process-wide cache and expresses account and share
 * operations as edits of it. Readers call load, which reads the file again when its time or size
 * differs from the recorded stamp. Account and share changes go through mutate, which always reads
 * first, edits a copy and saves it before the cache takes it over. Paths and base URL have a lock
 * of their own; where both locks are held, the cache lock comes first, because the file helpers
 * ask for the path while holding it.
 */
#include "pkg/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "pkg/base/text.h"
#include "pkg/config/file.h"
#include "pkg/config/texts.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace config {

namespace {

namespace path = sys::path;

struct Paths {
  std::string config, token, share;
};

Paths readPaths() {
  auto home = sys::Home();
  std::string h = home ? *home : std::string();
  auto pick = [](const char* var, std::string fallback) {
    std::string v = sys::Getenv(var);
    return v.empty() ? fallback : v;
  };
  return Paths{
      pick("LOCAL_CONFIG_FILE", path::Join({h, ".local", "config.json"})),
      pick("LOCAL_TOKEN_FILE", path::Join({h, ".local", "token"})),
      pick("LOCAL_SHARE_DIR", path::Join(h, ".local-share")),
  };
}

struct Globals {
  std::mutex mu;  // guards paths and base_url
  std::optional<Paths> paths;
  std::string base_url;
};

// Built on first use; C++ makes the initialisation of a local static thread-safe.
Globals& globals() {
  static Globals g;
  return g;
}

// Reads the environment once and keeps the answer, so later changes of the variables go unseen
// until ResetForTest. The result is a copy that needs no lock.
Paths paths() {
  auto& g = globals();
  std::lock_guard lk(g.mu);
  if (!g.paths) g.paths = readPaths();
  return *g.paths;
}

// The cache of the file, behind the one lock that serialises every read and change.
struct Cache {
  std::mutex mu;
  File rec;
  // This time and the size below are the stamp of the file as last read or written here.
  int64_t mtime_ns = 0;
  int64_t size = 0;
  // False until the first read or save; without it the zeros above would pass for a real stamp.
  bool looked = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Re-reads the file when it can be looked at and (unless forced) its time or size changed.
void refreshLocked(Cache& c, bool force) {
  std::string file = ConfigFile();
  auto st = sys::Stat(file);
  // A file that cannot be looked at leaves the cache as it is, even when forced, so the next saved
  // change writes the cached content out again.
  if (!st) return;
  if (!force && c.looked && st->mtime_ns == c.mtime_ns && st->size == c.size) return;
  File fresh;
  // The stamp was taken before this read. If another process writes in between, the older stamp is
  // recorded and the next load sees the difference.
  if (auto data = sys::ReadFile(file)) fresh = decode(*data);
  c.rec = std::move(fresh);
  c.mtime_ns = st->mtime_ns;
  c.size = st->size;
  c.looked = true;
}

// Writes f and records the new stamp, but leaves c.rec to the caller. The caller must hold c.mu.
// The modes 0700 and 0600 keep directory and file to their owner.
zum::Status saveLocked(Cache& c, const File& f) {
  std::string file = ConfigFile();
  if (auto r = sys::MakeDirs(path::Dir(file), 0700); !r) return r;
  if (auto r = sys::WriteFileAtomic(file, encode(f), 0600); !r) return r;
  // With the stamp of its own write recorded, the next load need not read the file again.
  auto st = sys::Stat(file);
  if (!st) return std::unexpected(st.error());
  c.mtime_ns = st->mtime_ns;
  c.size = st->size;
  c.looked = true;
  return {};
}

// The strings of a JSON array; other elements are skipped. Nothing when it is no array.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> userList(const File& f, const std::string& user) {
  auto it = f.shares_by_user.find(user);
  return it == f.shares_by_user.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

std::string ConfigFile() { return paths().config; }
std::string TokenFile() { return paths().token; }
std::string ShareDir() { return paths().share; }

std::string BaseURL() {
  auto& g = globals();
  std::lock_guard lk(g.mu);
  return g.base_url;
}

void SetBaseURL(std::string url) {
  auto& g = globals();
  std::lock_guard lk(g.mu);
  g.base_url = std::move(url);
}

void ResetForTest() {
  {
    auto& g = globals();
    std::lock_guard lk(g.mu);
    g.paths.reset();
    g.base_url.clear();
  }
  // The globals lock is already released here. Holding it while taking this one would reverse the
  // order used by refreshLocked and could deadlock.
  auto& c = cache();
  std::lock_guard lk(c.mu);
  c.rec = File{};
  c.mtime_ns = 0;
  c.size = 0;
  c.looked = false;
}

// The ordered JSON type keeps insertion order, so the statements below fix the order of keys in
// the file. "allow" and "current_user" are written even when unset or empty, the rest only when
// they hold something.
std::string encode(const File& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An unset list becomes null and an empty one [], so decode can tell them apart.
  j["allow"] = f.allow ? nlohmann::ordered_json(*f.allow) : nlohmann::ordered_json(nullptr);
  j["current_user"] = f.current_user;
  if (!f.current_name.empty()) j["current_user_name"] = f.current_name;
  if (!f.shares_by_user.empty()) {
    nlohmann::ordered_json by = nlohmann::ordered_json::object();
    for (const auto& [user, list] : f.shares_by_user) by[user] = list;  // std::map: names sorted
    j["shares_by_user"] = std::move(by);
  }
  if (!f.shares.empty()) j["shares"] = f.shares;
  if (!f.share_user.empty()) j["share_user"] = f.share_user;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reports no error: text that is not a JSON object gives an empty File, and a member of the wrong
// type keeps its default. Keys not looked up here are lost at the next save.
File decode(std::string_view text) {
  File f;
  nlohmann::json j;
  try {
    // With exceptions off, a syntax error gives a discarded value, which the object test below
    // turns away.
    j = nlohmann::json::parse(text, nullptr, false);
  } catch (...) {
    return f;
  }
  if (!j.is_object()) return f;
  if (auto it = j.find("allow"); it != j.end()) {
    if (auto list = stringList(*it)) f.allow = std::move(*list);
  }
  if (auto it = j.find("current_user"); it != j.end() && it->is_string()) f.current_user = it->get<std::string>();
  if (auto it = j.find("current_user_name"); it != j.end() && it->is_string()) {
    f.current_name = it->get<std::string>();
  }
  if (auto it = j.find("shares_by_user"); it != j.end() && it->is_object()) {
    for (const auto& [user, v] : it->items()) {
      if (auto list = stringList(v)) {
        f.shares_by_user[user] = std::move(*list);
      } else if (v.is_null()) {
        // A null list still records the user, with no shares; other wrong types skip the user.
        f.shares_by_user[user] = {};
      }
    }
  }
  if (auto it = j.find("shares"); it != j.end()) {
    if (auto list = stringList(*it)) f.shares = std::move(*list);
  }
  if (auto it = j.find("share_user"); it != j.end() && it->is_string()) f.share_user = it->get<std::string>();
  return f;
}

File load() {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  refreshLocked(c, false);
  return c.rec;
}

// Runs change on a copy while holding the lock. True saves the copy, false only caches it, and an
// error caches its edits without writing them. The callback must not call load or mutate, since
// the mutex is not recursive. The File returned is the cache content afterwards.
std::pair<File, zum::Status> mutate(const Change& change) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  // Forced, so the change builds on the file's present content even if its stamp looks the same.
  refreshLocked(c, true);
  File copy = c.rec;
  auto changed = change(copy);
  if (!changed) {
    c.rec = copy;
    return {std::move(copy), std::unexpected(changed.error())};
  }
  if (*changed) {
    // A failed save drops the copy and answers with the content from before the change.
    if (auto s = saveLocked(c, copy); !s) return {c.rec, s};
  }
  c.rec = std::move(copy);
  return {c.rec, {}};
}

zum::Status save(const File& f) {
  auto& c = cache();
  std::lock_guard lk(c.mu);
  return saveLocked(c, f);
}

// Moves the legacy list to the owner it names, or to user when it names none, and tells whether f
// changed. Entries are appended without removing duplicates: ["/x"] plus ["/x", "/y"] gives three
// entries. Clearing both legacy fields makes a second call do nothing.
bool claimLegacy(const std::string& user, File& f) {
  if (f.shares.empty()) return false;
  std::string owner = f.share_user.empty() ? user : f.share_user;
  if (owner.empty()) return false;
  auto& list = f.shares_by_user[owner];
  list.insert(list.end(), f.shares.begin(), f.shares.end());
  f.shares.clear();
  f.share_user.clear();
  return true;
}

zum::Status BindAccount(std::string_view user) {
  if (user.empty()) return {};
  std::string u(user);
  return mutate([&](File& f) -> zum::Result<bool> {
    // The claim comes before the comparison, so binding the same user again still saves a claim.
    bool claimed = claimLegacy(u, f);
    if (f.current_user == u) return claimed;
    f.current_user = u;
    return true;
  }).second;
}

zum::Status BindAccountName(std::string_view name) {
  std::string n(text::Trim(name));
  if (n.empty()) return {};
  return mutate([&](File& f) -> zum::Result<bool> {
    if (f.current_name == n) return false;
    f.current_name = n;
    return true;
  }).second;
}

std::string AccountLabel() {
  File f = load();
  // Trimmed again because the file may hold a name that BindAccountName did not write.
  std::string name(text::Trim(f.current_name));
  if (name.empty()) return f.current_user;
  if (!f.current_user.empty() && f.current_user != name) {
    return name + texts::kLabelOpen + f.current_user + texts::kLabelClose;
  }
  return name;
}

std::vector<std::string> ActiveShares() {
  File f = load();
  if (f.current_user.empty()) return {};
  std::vector<std::string> out = userList(f, f.current_user);
  // Reading claims nothing; a legacy list without an owner stays out until a change assigns it.
  if (f.share_user == f.current_user) out.insert(out.end(), f.shares.begin(), f.shares.end());
  return out;
}

zum::Result<std::vector<std::string>> AddShare(std::string_view p) {
  auto [rec, st] = mutate([&](File& f) -> zum::Result<bool> {
    if (f.current_user.empty()) return zum::Fail(texts::kAddNoUser);
    claimLegacy(f.current_user, f);
    // Checked after the user, so with no user bound that error wins over a bad path.
    auto norm = normalizeShare(p);
    if (!norm) return std::unexpected(norm.error());
    std::vector<std::string> list = userList(f, f.current_user);
    // Both sides are normalised text, so a folder already shared is found however it was typed.
    if (std::find(list.begin(), list.end(), *norm) != list.end()) return false;
    list.push_back(*norm);
    f.shares_by_user[f.current_user] = std::move(list);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return userList(rec, rec.current_user);
}

// Normalises without looking at the disk, so a deleted folder can still be removed. Every equal
// entry goes, including duplicates left by claimLegacy.
zum::Result<std::vector<std::string>> RemoveShare(std::string_view p) {
  auto norm = NormalizeSharePath(p);
  if (!norm) return std::unexpected(norm.error());
  auto [rec, st] = mutate([&](File& f) -> zum::Result<bool> {
    if (f.current_user.empty()) return zum::Fail(texts::kRemoveNoUser);
    claimLegacy(f.current_user, f);
    std::vector<std::string> kept;
    bool removed = false;
    // userList returns a copy that lives as long as the loop, so moving strings out of it does not
    // touch f.
    for (auto& s : userList(f, f.current_user)) {
      if (s == *norm) {
        removed = true;
      } else {
        kept.push_back(std::move(s));
      }
    }
    if (!removed) return zum::Fail(fmt::format(texts::kNotShared, *norm));
    f.shares_by_user[f.current_user] = std::move(kept);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return userList(rec, rec.current_user);
}

zum::Result<std::string> NormalizeSharePath(std::string_view in) {
  std::string p(text::Trim(in));
  if (p.empty()) return zum::Fail(texts::kEmptyPath);
  // Only "~" alone or before a slash means the home directory; "~x" is an ordinary relative name.
  if (p == "~" || p.starts_with("~/")) {
    auto home = sys::Home();
    if (!home) return std::unexpected(home.error());
    // The size test sends both "~" and "~/" to the home directory itself and keeps substr from
    // throwing on the single character.
    p = path::Join(*home, p.size() > 2 ? std::string_view(p).substr(2) : std::string_view());
  }
  if (!path::IsAbs(p)) {
    auto abs = sys::AbsPath(p);
    if (!abs) return std::unexpected(abs.error());
    p = *abs;
  }
  // Cleaning comes last so that different spellings of one path compare equal.
  return path::Clean(p);
}

// Adds to NormalizeSharePath the demand that the path is a directory at this moment.
zum::Result<std::string> normalizeShare(std::string_view in) {
  auto p = NormalizeSharePath(in);
  if (!p) return p;
  auto st = sys::Stat(*p);
  if (!st) return zum::Fail(fmt::format(texts::kNoSuchDir, *p));
  if (!st->IsDir()) return zum::Fail(fmt::format(texts::kNotADir, *p));
  return p;
}

std::string CurrentUser() { return load().current_user; }
std::string CurrentName() { return load().current_name; }

// An unset list and an empty one both read as no networks.
std::vector<std::string> AllowNetworks() { return load().allow.value_or(std::vector<std::string>{}); }

bool SharesSuspended() {
  File f = load();
  return !f.shares.empty() && f.share_user.empty();
}

}  // namespace config
