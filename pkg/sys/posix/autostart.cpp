/*
 * Keeps a per-user autostart entry as a .desktop file in the autostart folder under AppDataDir.
 * Writing quotes the program path as an Exec argument and then escapes the whole value. Reading
 * finds the Exec value and undoes only the escaping, so the command comes back still quoted and
 * with its percent signs doubled. The public functions all get their path from entryFile, so they
 * agree on the file as long as the environment stays the same.
 */
#include <string>

#include "pkg/base/text.h"
#include "pkg/sys/autostart.h"
#include "pkg/sys/env.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"

namespace sys {

namespace {

zum::Result<std::string> entryFile(std::string_view name) {
  auto dir = AppDataDir();  // XDG_CONFIG_HOME when absolute, else ~/.config
  if (!dir) return std::unexpected(dir.error());
  return path::Join(path::Join(*dir, "autostart"), std::string(name) + ".desktop");
}

// One argument of an Exec line: in double quotes, with ", `, $ and \ escaped by a backslash,
// and % doubled, since a single % starts a field code.
std::string quoteArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // For example, a$b%c becomes "a\$b%%c", quotes included.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A value of type string: backslash escapes for the backslash and the control characters
// that would end or bend the line.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so \q stays \q.
      default: out += '\\', out += s[i];
    }
  }
  return out;
}

// The Exec value of the [Desktop Entry] group, escapes undone.
zum::Result<std::string> execOf(std::string_view file, std::string_view data) {
  bool inEntry = false;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) end = data.size();
    std::string_view line = text::Trim(data.substr(pos, end - pos));
    // For a last line without a newline this lands past the end and stops the loop.
    pos = end + 1;
    if (line.starts_with("[")) {
      // Any other group header switches the flag off, so an Exec key in a later group is not
      // taken.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    size_t eq = line.find('=');
    // The whole key is compared, so TryExec does not match.
    if (eq == std::string_view::npos || text::Trim(line.substr(0, eq)) != "Exec") continue;
    return unescapeValue(text::Trim(line.substr(eq + 1)));
  }
  return zum::Fail(std::string(file) + ": no Exec line", kErrNotExist.kind);
}

}  // namespace

zum::Result<std::string> AutoStartCommand(std::string_view name) {
  auto file = entryFile(name);
  if (!file) return std::unexpected(file.error());
  auto data = ReadFile(*file);
  if (!data) return std::unexpected(data.error());
  return execOf(*file, *data);
}

bool AutoStartEnabled(std::string_view name) {
  auto cmd = AutoStartCommand(name);
  // An entry whose Exec value is blank counts as disabled, like a missing one.
  return cmd && !text::Trim(*cmd).empty();
}

zum::Status WriteAutoStart(std::string_view name, std::string_view exe) {
  auto file = entryFile(name);
  if (!file) return std::unexpected(file.error());
  // The atomic write creates a file but no folders, so the folder has to come first.
  if (auto st = MakeDirs(path::Dir(*file), 0700); !st) return st;
  // Quoting comes before escaping: /a$b is quoted to "/a\$b" and stands in the file as "/a\\$b".
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) +
                      "\nExec=" + escapeValue(quoteArg(exe) + " --autostart") + "\nTerminal=false\n";
  return WriteFileAtomic(*file, entry, 0600);
}

zum::Status RemoveAutoStart(std::string_view name) {
  auto file = entryFile(name);
  if (!file) return std::unexpected(file.error());
  auto st = Remove(*file);
  // An absent entry is already the wanted result, so removing twice succeeds.
  if (!st && IsNotExist(st.error())) return zum::Ok();
  return st;
}

}  // namespace sys
