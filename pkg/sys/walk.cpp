#include "pkg/sys/walk.h"

#include <optional>
#include <utility>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace sys {

namespace {

// A folder whose entries are being walked. path and rel of the walk are cut back to the
// lengths it had when the folder was entered, so that a deep tree does not keep a copy of
// every ancestor's path.
struct Level {
  DirEntry info;
  std::vector<DirEntry> entries;
  size_t next = 0;
  size_t pathLen = 0;
  size_t relLen = 0;
};

class Walker {
 public:
  Walker(const std::string& root, const WalkVisit& visit, const WalkLeave& leave)
      : path_(root), visit_(visit), leave_(leave) {}

  void Run() {
    DirEntry info;
    info.name = path::Base(path_);
    std::optional<zum::Error> err;
    if (auto li = Lstat(path_)) {
      static_cast<FileInfo&>(info) = *li;
      info.has_info = true;
    } else {
      err = li.error();
    }
    if (!enter(info, err ? &*err : nullptr)) return;
    while (!stack_.empty()) {
      Level& top = stack_.back();
      path_.resize(top.pathLen);
      rel_.resize(top.relLen);
      if (top.next == top.entries.size()) {
        if (leave_) leave_(WalkEntry{path_, rel_, top.info, &top.entries, nullptr});
        stack_.pop_back();
        continue;
      }
      // The listing stays where it is when the stack grows: a vector's move keeps its buffer.
      const DirEntry& e = top.entries[top.next++];
      if (!path_.empty() && !path::IsSeparator(path_.back())) path_ += path::Separator();
      path_ += e.name;
      if (!rel_.empty()) rel_ += '/';
      rel_ += e.name;
      if (!enter(e, nullptr)) return;
    }
  }

 private:
  // Lists a folder, visits the entry and, when asked to, goes into it; false after Stop.
  bool enter(const DirEntry& info, const zum::Error* err) {
    std::optional<zum::Result<std::vector<DirEntry>>> listing;
    if (info.kind == FileKind::Dir && !err) listing = ReadDir(path_);
    const std::vector<DirEntry>* entries = listing && *listing ? &**listing : nullptr;
    if (listing && !*listing) err = &listing->error();
    WalkStep step = visit_(WalkEntry{path_, rel_, info, entries, err});
    if (step == WalkStep::Stop) return false;
    if (step == WalkStep::Continue && entries) {
      stack_.push_back(Level{info, std::move(**listing), 0, path_.size(), rel_.size()});
    }
    return true;
  }

  std::string path_;
  std::string rel_;
  std::vector<Level> stack_;
  const WalkVisit& visit_;
  const WalkLeave& leave_;
};

}  // namespace

void Walk(const std::string& root, const WalkVisit& visit, const WalkLeave& leave) { Walker(root, visit, leave).Run(); }

}  // namespace sys
