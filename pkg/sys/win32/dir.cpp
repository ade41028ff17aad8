/*
 * Lists one folder through the FindFirstFile family and turns the find records into entries with
 * kind, size, time and mode, so that no entry has to be opened. The result is sorted by name, and
 * an error partway discards what was read so far.
 */
#include "pkg/sys/dir.h"

#include <windows.h>

#include <algorithm>

#include "pkg/sys/win32/fileinfo.h"
#include "pkg/sys/win32/filetime.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::wstring pattern = win32::WidePath(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      // The pattern matched nothing: the folder exists when it can be looked at.
      DWORD attrs = GetFileAttributesW(win32::WidePath(dir).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::vector<DirEntry>{};
    }
    return std::unexpected(win32::PathError("open", dir, err));
  }
  std::vector<DirEntry> out;
  do {
    std::wstring_view name(fd.cFileName);
    // In a do-while, continue jumps to the FindNextFileW condition, so skipping these names still
    // moves on.
    if (name == L"." || name == L"..") continue;
    DirEntry ent;
    ent.name = win32::Narrow(name);
    ent.has_info = true;
    DWORD a = fd.dwFileAttributes;
    // dwReserved0 holds the reparse tag just when the reparse attribute is set, so the attribute
    // is tested first. A link to a folder carries the directory attribute too, which is why this
    // test precedes the one for folders.
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && !win32::IsCloudTag(fd.dwReserved0)) {
      ent.kind = FileKind::Link;
    } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
      ent.kind = FileKind::Dir;
    } else if (a & FILE_ATTRIBUTE_DEVICE) {
      ent.kind = FileKind::Other;
    } else {
      ent.kind = FileKind::File;
    }
    ent.size = ent.kind == FileKind::Dir ? 0
                                          : static_cast<int64_t>((static_cast<uint64_t>(fd.nFileSizeHigh) << 32) |
                                                                 fd.nFileSizeLow);
    ent.mtime_ns = win32::FileTimeToUnixNs(fd.ftLastWriteTime);
    ent.mode = win32::ModeOf(a, ent.kind);
    out.push_back(std::move(ent));
  } while (FindNextFileW(h, &fd));
  // Read before FindClose, which may change it. The loop ends on any failure, and
  // ERROR_NO_MORE_FILES alone means that the listing is complete.
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(win32::PathError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace sys
