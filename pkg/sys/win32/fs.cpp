/*
 * Looks up, reads, replaces and removes files by path, with the Handle guard closing the file
 * handles. Lstat reads attributes by name and so sees a link itself, while Stat and RealPath open
 * the path and see what it leads to. WriteFileAtomic fills a temporary file and moves it over the
 * target, so a failed write leaves the old content in place. Errors come from the last Windows
 * error, which has to be read before another call changes it.
 */
#include "pkg/sys/fs.h"

#include <windows.h>

#include <vector>

#include "pkg/sys/fsimpl.h"
#include "pkg/sys/path.h"
#include "pkg/sys/win32/fileinfo.h"
#include "pkg/sys/win32/filetime.h"
#include "pkg/sys/win32/finalpath.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

// A volume root ("C:\", "\\host\share\") is never a link, even where the system says
// reparse point (Wine's drive folders are links on the Linux side).
bool isVolumeRoot(std::string_view p) {
  std::string clean = path::Clean(p, path::Flavor::Windows);
  std::string_view vol = path::VolumeName(clean, path::Flavor::Windows);
  std::string_view rest = std::string_view(clean).substr(vol.size());
  // "C:\" leaves "\" after the volume name, and a share root may leave nothing. An empty rest
  // counts just for volume names longer than two characters, since "C:" alone means the drive's
  // current folder, not its root.
  return !vol.empty() && (rest == "\\" || (rest.empty() && vol.size() > 2));
}

// Closes on every return. Code that closes early must set h to INVALID_HANDLE_VALUE, as
// WriteFileAtomic does, or the destructor closes it again.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) win32::Close(h);
  }
};

zum::Error lastError(std::string_view op, std::string_view p) { return win32::PathError(op, p, GetLastError()); }

}  // namespace

zum::Result<FileInfo> Lstat(std::string_view p) {
  std::wstring w = win32::WidePath(p);
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &d)) return std::unexpected(lastError("lstat", p));
  FileInfo fi;
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  fi.mtime_ns = win32::FileTimeToUnixNs(d.ftLastWriteTime);
  fi.kind = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Dir : FileKind::File;
  if ((d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !isVolumeRoot(p)) {
    // The tag says what kind of reparse point; when it cannot be read it counts as a link.
    DWORD tag = 0;
    WIN32_FIND_DATAW fd{};
    HANDLE fh = FindFirstFileW(w.c_str(), &fd);
    if (fh != INVALID_HANDLE_VALUE) {
      tag = fd.dwReserved0;
      FindClose(fh);
    }
    if (!win32::IsCloudTag(tag)) fi.kind = FileKind::Link;
  }
  // Comes after the kind is settled: a link gets 0777, where the file it was first taken for would
  // get 0666.
  fi.mode = win32::ModeOf(d.dwFileAttributes, fi.kind);
  return fi;
}

zum::Result<FileInfo> Stat(std::string_view p) {
  std::wstring w = win32::WidePath(p);
  Handle f;
  f.h = win32::Own(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) {
      // Files held open exclusively (the page file) still have attributes.
      auto li = Lstat(p);
      // Lstat describes a link and not its target, so a link keeps the sharing error.
      if (li && !li->IsLink()) return li;
    }
    return std::unexpected(win32::PathError("stat", p, err));
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(f.h, &bi)) return std::unexpected(lastError("stat", p));
  FileInfo fi;
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  fi.mtime_ns = win32::FileTimeToUnixNs(bi.ftLastWriteTime);
  fi.kind = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Dir : FileKind::File;
  fi.mode = win32::ModeOf(bi.dwFileAttributes, fi.kind);
  return fi;
}

zum::Result<std::string> RealPath(std::string_view p) {
  std::wstring w = win32::WidePath(p);
  Handle f;
  // Access 0 is enough to ask a handle for its name, so a file that may not be read can still be
  // resolved. The path has to exist.
  f.h = win32::Own(CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("realpath", p));
  return win32::FinalPathOf(f.h, p);
}

namespace fsimpl {

zum::Status mkdirOne(const std::string& p, std::string_view shown, uint32_t) {
  if (!CreateDirectoryW(win32::WidePath(p).c_str(), nullptr)) return std::unexpected(lastError("mkdir", shown));
  return {};
}

zum::Error notADir(std::string_view p) { return win32::PathError("mkdir", p, ERROR_DIRECTORY); }

}  // namespace fsimpl

zum::Result<std::string> ReadFile(std::string_view p) {
  std::wstring w = win32::WidePath(p);
  Handle f;
  f.h = win32::Own(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    DWORD attrs = GetFileAttributesW(w.c_str());
    // Opening a folder for reading without FILE_FLAG_BACKUP_SEMANTICS fails as access denied; the
    // attributes tell that from a real denial.
    if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return zum::Fail("read " + std::string(p) + ": is a directory");
    }
    return std::unexpected(win32::PathError("open", p, err));
  }
  if (GetFileType(f.h) != FILE_TYPE_DISK) return zum::Fail("read " + std::string(p) + ": not a regular file");
  std::string out;
  LARGE_INTEGER size{};
  // The size is a hint for the allocation. The loop reads until a zero count, so a file that grows
  // or shrinks meanwhile does no harm to it.
  if (GetFileSizeEx(f.h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  std::vector<char> buf(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      return std::unexpected(lastError("read", p));
    }
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

zum::Status WriteFileAtomic(std::string_view p, std::string_view data, uint32_t) {
  std::string target = fsimpl::replaceTarget(p);
  std::string tmp;
  Handle f;
  for (int attempt = 0; attempt < 10 && f.h == INVALID_HANDLE_VALUE; attempt++) {
    auto name = fsimpl::tempSibling(target);
    if (!name) return std::unexpected(name.error());
    tmp = *name;
    // Share mode 0 keeps others out of the half-written file. CREATE_NEW refuses a taken name, and
    // the loop then tries another, ten names at most.
    f.h = win32::Own(CreateFileW(win32::WidePath(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr));
    if (f.h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(lastError("open", tmp));
  }
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(win32::PathError("open", tmp, ERROR_FILE_EXISTS));
  std::wstring wtmp = win32::WidePath(tmp);
  auto fail = [&](const char* op, const std::string& what) {
    // Taken first, since closing and deleting can change it. The close has to precede the delete,
    // which the exclusive handle would block.
    DWORD err = GetLastError();
    if (f.h != INVALID_HANDLE_VALUE) win32::Close(f.h);
    f.h = INVALID_HANDLE_VALUE;
    DeleteFileW(wtmp.c_str());
    return std::unexpected(win32::PathError(op, what, err));
  };
  size_t done = 0;
  while (done < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(f.h, data.data() + done, chunk, &n, nullptr)) return fail("write", tmp);
    done += n;
  }
  // The data goes to disk before the rename; otherwise a crash could leave the target name on a
  // file with missing content.
  if (!FlushFileBuffers(f.h)) return fail("sync", tmp);
  // The exclusive handle would block the move, so it is closed first. f.h is reset before that, so
  // neither fail nor the destructor closes it again.
  HANDLE h = f.h;
  f.h = INVALID_HANDLE_VALUE;
  if (!win32::Close(h)) return fail("close", tmp);
  if (!MoveFileExW(wtmp.c_str(), win32::WidePath(target).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", target);
  }
  return {};
}

zum::Status Remove(std::string_view p) {
  std::wstring w = win32::WidePath(p);
  if (DeleteFileW(w.c_str())) return {};
  DWORD err = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  DWORD err2 = GetLastError();
  // The calls failed for different reasons, and the kind of object decides which one to report. A
  // folder that still has files gives access denied from DeleteFileW and "not empty" from
  // RemoveDirectoryW, and the second is returned. For a file the first stands.
  if (err2 != err) {
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      err = GetLastError();
    } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
      err = err2;
    }
  }
  return std::unexpected(win32::PathError("remove", p, err));
}

}  // namespace sys
