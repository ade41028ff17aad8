#include "pkg/sys/dir.h"

#include <windows.h>

#include <algorithm>

#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

zum::Error osError(const char* op, const std::string& path, DWORD err) {
  bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
  std::string msg = std::string(op) + " " + path + ": " + win32::ErrorText(err);
  return missing ? zum::Wrap(kErrNotExist, std::move(msg)) : zum::Error{std::move(msg), {}};
}

// Cloud-file placeholders (OneDrive and alike) are ordinary files and folders to the user.
bool isCloudTag(DWORD tag) { return (tag & 0xFFFF0FFFu) == 0x9000001Au; }

int64_t fileTimeToUnixNs(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;
}

}  // namespace

zum::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  std::wstring pattern = win32::Widen(dir);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) {
      // The pattern matched nothing: the folder exists when it can be looked at.
      DWORD attrs = GetFileAttributesW(win32::Widen(dir).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::vector<DirEntry>{};
    }
    return std::unexpected(osError("open", dir, err));
  }
  std::vector<DirEntry> out;
  do {
    std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry ent;
    ent.name = win32::Narrow(name);
    ent.hasInfo = true;
    DWORD a = fd.dwFileAttributes;
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) && !isCloudTag(fd.dwReserved0)) {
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
    ent.mtimeNs = fileTimeToUnixNs(fd.ftLastWriteTime);
    out.push_back(std::move(ent));
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return std::unexpected(osError("readdir", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace sys
