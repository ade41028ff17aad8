#pragma once
// The configuration record and the cached load/change/save cycle behind the operations of
// config.h. Internal to the module and its tests.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace config {

struct File {
  std::optional<std::vector<std::string>> allow;  // null when never read or set
  std::string current_user;
  std::string current_name;
  std::map<std::string, std::vector<std::string>> shares_by_user;
  std::vector<std::string> shares;  // legacy list
  std::string share_user;           // owner of the legacy list, when known

  bool operator==(const File&) const = default;
};

// The record as the file's JSON text (two-blank indent, no final line feed).
std::string encode(const File& f);
// The record from JSON text: unknown members ignored, members of the wrong type skipped,
// text that is not a JSON object gives the empty record.
File decode(std::string_view text);

// The cached record, re-read when the file's modification time or size changed.
File load();

// A change edits the record and says whether it changed anything.
using Change = std::function<zum::Result<bool>(File&)>;
// Applies one change under the module's lock: the file is re-read, the change applied and
// the record saved when it changed. Answers the resulting record and the error, if any.
std::pair<File, zum::Status> mutate(const Change& change);

// Writes the record to ConfigFile (folder 0700, file 0600) through a temporary file.
zum::Status save(const File& f);

// Moves the legacy list to its owner (share_user, else user) in shares_by_user.
bool claimLegacy(const std::string& user, File& f);

// NormalizeSharePath, then the folder must exist.
zum::Result<std::string> normalizeShare(std::string_view path);

}  // namespace config
