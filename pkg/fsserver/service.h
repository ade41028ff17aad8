#pragma once
// Internals shared by the routes of the file-system service.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/fsserver/fsserver.h"
#include "pkg/sys/fileio.h"

namespace fsserver {

using Json = nlohmann::ordered_json;

// The error value of every route: the reply's status, a fixed code and a hint for people.
struct ErrCode {
  int status = 500;
  std::string code;
  std::string hint;
  const std::string& Error() const { return hint; }
};

template <class T>
using R = std::expected<T, ErrCode>;

inline std::unexpected<ErrCode> Err(int status, std::string code, std::string hint) {
  return std::unexpected(ErrCode{status, std::move(code), std::move(hint)});
}

// Query parameters: first value per key, pairs that do not parse dropped.
class Query {
 public:
  explicit Query(std::string_view raw);
  std::string Get(const std::string& key) const;
  std::vector<std::string> All(const std::string& key) const;

 private:
  std::multimap<std::string, std::string> kv_;
  std::map<std::string, std::string> first_;
};

class State;

struct Ctx {
  const Deps& deps;
  State& state;
  memhttp::Request& req;
  memhttp::ResponseWriter& w;
  Query q;
};

// Replies.
std::string EncodeJSON(const Json& v);  // compact, <>& escaped, one line feed
void WriteJSON(memhttp::ResponseWriter& w, const Json& v);
void WriteErr(memhttp::ResponseWriter& w, int status, std::string_view code, std::string_view hint);
void WriteErrJSON(memhttp::ResponseWriter& w, int status, const Json& obj);
inline void WriteErr(memhttp::ResponseWriter& w, const ErrCode& e) { WriteErr(w, e.status, e.code, e.hint); }
ErrCode ToErr(const zum::Error& e);  // 500 internal
bool RequirePost(Ctx& c);

// Share resolution and file information.
struct Resolved {
  std::string root;
  std::string abs;
};
R<Resolved> Resolve(const Deps& deps, const std::string& path);
// The active shares with links resolved; those that cannot be resolved are left out.
std::vector<std::string> RealShares(const Deps& deps);
R<sys::FileInfo> StatAllowed(const std::string& abs);
ErrCode StatErr(const zum::Error& e, const std::string& path);
ErrCode OpenErr(const zum::Error& e, const std::string& path);

// On Windows: the element of path that Windows would not keep as written (trailing dot or
// blank, a stream name after ":", a device name); "" when there is none.
std::string WindowsNameProblem(std::string_view path);

// Body limiter: passes at most budget bytes, then fails with kErrBodyTooLarge.
class LimitBody {
 public:
  LimitBody(std::function<zum::Result<size_t>(char*, size_t)> r, int64_t budget) : r_(std::move(r)), remain_(budget) {}
  zum::Result<size_t> Read(char* buf, size_t n);
  bool TooLarge() const { return tooLarge_; }

 private:
  std::function<zum::Result<size_t>(char*, size_t)> r_;
  int64_t remain_;
  bool tooLarge_ = false;
};

// Removes leftover ".zum-tmp-" files from every share (links never followed).
void SweepTempFiles(const std::vector<std::string>& shares);

// Routes.
void HandleLS(Ctx& c);
void HandleLsdir(Ctx& c);
void HandleFP(Ctx& c);
void HandleRead(Ctx& c);
void HandleSearch(Ctx& c);

// Helpers.
std::string JoinPath(const std::string& dir, const std::string& name);
int64_t UnixSeconds(int64_t ns);
// Go's strconv.ParseInt(s, 10, 64).
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace fsserver
