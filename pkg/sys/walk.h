#pragma once
// The one walk of a folder tree that every tree walk of the program goes through.
//
// Order: pre-order (a folder before what it holds), the entries of each folder in byte-wise
// name order (ReadDir of dir.h), so that two walks of an unchanged tree see the same sequence.
// Depth: the walk keeps its own stack on the heap, one listing per level, and never recurses:
// a tree nested thousands of levels deep costs memory in proportion to its depth, never the
// thread's stack.
// Links: reported as links (FileKind::Link) and never followed, the root included. On Windows
// that covers symbolic links, junctions and every other reparse point but a cloud placeholder;
// under Wine, a link to a file made on the Linux side shows as the file itself, so code that
// opens what the walk reports checks the opened file (FileReader::FinalPath).
// Path length: every call takes the whole path. Windows reaches paths past the classic
// 260-character limit through the "\\?\" form, up to the system's 32767 characters. On POSIX
// (and under Wine) a path is at most PATH_MAX bytes (4096 on Linux): a folder whose path is
// longer cannot be listed and is reported with its listing error.
#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/sys/dir.h"

namespace sys {

enum class WalkStep {
  Continue,      // go on, into this entry's contents when it is a folder
  SkipChildren,  // go on with the next entry, leaving this folder's contents out
  Stop,          // end the walk: nothing more is visited or left
};

// One entry as the visitor sees it; the references hold during the call only.
struct WalkEntry {
  // The root as given, or the path of the entry's folder joined with its name by the platform's
  // separator (none is added after a separator that ends the root). Never cleaned.
  const std::string& path;
  // Below the root, with "/" between names; "" for the root.
  const std::string& rel;
  // As the folder's listing reported it; for the root, as Lstat does (name: the last element).
  const DirEntry& info;
  // Folders (info.kind == Dir) only: their entries, listed before the folder is visited.
  // Null for anything else, and for a folder that could not be listed, where err says why.
  const std::vector<DirEntry>* entries;
  // Why the folder could not be listed, or why the root could not be looked at (then
  // info.has_info is false); null otherwise. Nothing below such an entry is visited.
  const zum::Error* err;

  bool IsRoot() const { return rel.empty(); }
};

using WalkVisit = std::function<WalkStep(const WalkEntry&)>;
// Called once the contents of a folder have been walked (post-order), for every folder whose
// visit returned Continue and whose listing succeeded, the root's included; entries is its
// listing as the walk saw it. Never called after Stop.
using WalkLeave = std::function<void(const WalkEntry&)>;

// Visits root and everything below it. A folder is listed once, when the walk reaches it; what
// changes meanwhile is seen or not, as it happens.
void Walk(const std::string& root, const WalkVisit& visit, const WalkLeave& leave = {});

}  // namespace sys
