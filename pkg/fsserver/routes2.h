#pragma once
// Downloads, checksums, watches, writes and uploads: routes and the pieces they share.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/cancel.h"
#include "pkg/fsserver/service.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/sha256.h"
#include "pkg/tarball/tarball.h"

namespace fsserver {

void HandleGet(Ctx& c);
void HandleSHA(Ctx& c);
void HandleWatch(Ctx& c);
void HandleWrite(Ctx& c);
void HandleMkdir(Ctx& c);
void HandleMv(Ctx& c);
void HandleRm(Ctx& c);
void HandlePut(Ctx& c);
void HandlePutInit(Ctx& c);
void HandlePutChunk(Ctx& c);
void HandlePutCommit(Ctx& c);

// ---- downloads and watches ----

struct ByteRange {
  int64_t start = 0, end = 0;
  bool partial = false;
};
// A Range header against a size; the error's text is the reply's hint.
zum::Result<ByteRange> ParseRange(const std::string& header, int64_t size);

// Writes the tar of dir's tree (not dir itself) into out; false once out failed or the
// archive had to end early. A file's content goes in only when the opened file is the entry
// itself inside one of shares (real paths); anything else is written as a link.
bool WriteTreeTar(tarball::Writer& tw, const std::string& dir, const std::vector<std::string>& shares);

struct Digest {
  std::string hex;
  bool truncated = false;
};
Digest TreeDigest(const std::string& dir, int64_t limit = 50000);

// The waiting of "/watch": sleep returns false when the request ended.
struct WatchClock {
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};
// The reply object, or nullopt when the request ended while waiting.
std::optional<Json> WatchTree(const std::string& abs, int64_t interval, int64_t maxwait, const WatchClock& clock);

// ---- writes and tree upload ----

inline constexpr const char* kTempPrefix = ".zum-tmp-";
inline constexpr int64_t kFileBudget = 536870912;
inline constexpr int64_t kTreeBudget = 2147483648;

std::string CleanRel(const std::string& p);

struct ExcludeSet {
  std::vector<std::string> globs;
  // The glob that hits path, or nullopt.
  std::optional<std::string> Match(const std::string& path) const;
};
R<std::optional<ExcludeSet>> ParseExclude(const std::vector<std::string>& values);

struct SkipEntry {
  std::string path, reason;
};
struct Extracted {
  std::set<std::string> written;
  int64_t files = 0;
  std::vector<SkipEntry> skipped;
};
// Unpacks a gzip-compressed tar from in into root. On error what was written so far stays.
R<Extracted> ExtractTree(const Deps& deps, const tarball::Source& in, const std::string& root,
                         const std::optional<ExcludeSet>& excludes);

struct Pruned {
  int64_t removed = 0, removeFailed = 0;
};
Pruned PruneExtraneous(const std::string& root, const std::set<std::string>& written,
                       const std::optional<ExcludeSet>& excludes);

// Copies a limited body into a file: the bytes written and the first error.
struct Copied {
  int64_t bytes = 0;
  std::optional<zum::Error> err;
};
// Copies in to f; tap, when given, is fed every byte written.
Copied CopyToFile(LimitBody& in, sys::FileWriter& f, sys::Sha256* tap = nullptr);

// Streams in through a temporary file in dir, renamed onto target at the end.
R<int64_t> WriteBody(const tarball::Source& in, const std::string& dir, const std::string& target, int64_t budget);

// The folder of path (platform separators).
std::string DirOf(const std::string& path);
// Renames a finished temporary file onto target, making a read-only target writable first.
zum::Status ReplaceFile(const std::string& tmp, const std::string& target);

}  // namespace fsserver
