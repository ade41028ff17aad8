/*
 * Gives read access to one regular disk file through FileReader, which holds the handle and keeps
 * the path for error messages. Open turns away folders, pipes and devices before a reader exists,
 * so the other methods can assume a disk file. Read and Seek share the handle's file pointer,
 * while ReadAt brings its own offset. Stat and FinalPath ask the open handle, so they describe the
 * file that was opened even if the path now leads elsewhere.
 */
#include "pkg/sys/fileio.h"

#include <windows.h>

#include "pkg/sys/win32/fileinfo.h"
#include "pkg/sys/win32/filetime.h"
#include "pkg/sys/win32/finalpath.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"
#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

FileInfo fromHandleInfo(const BY_HANDLE_FILE_INFORMATION& bi) {
  FileInfo s;
  // No Link case is needed: the handle was opened through any link, so the attributes are the
  // target's.
  s.kind = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::Dir : FileKind::File;
  s.size = s.kind == FileKind::Dir
               ? 0
               : static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  s.mtime_ns = win32::FileTimeToUnixNs(bi.ftLastWriteTime);
  s.mode = win32::ModeOf(bi.dwFileAttributes, s.kind);
  return s;
}

zum::Error notRegular(const std::string& path) { return zum::Wrap(kErrNotRegular, "open " + path + ": not a regular file"); }

}  // namespace

struct FileReader::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() { Close(); }

// Opens the path twice. FILE_FLAG_BACKUP_SEMANTICS lets the probe get a handle on a folder, which
// is then reported as not a regular file instead of as access denied.
zum::Result<FileReader> FileReader::Open(const std::string& path) {
  // The type first, through a handle that only reads attributes: a pipe or device is never
  // opened for reading.
  HANDLE probe = win32::Own(CreateFileW(win32::WidePath(path).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (probe == INVALID_HANDLE_VALUE) return std::unexpected(win32::PathError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bi{};
  bool regular = GetFileType(probe) == FILE_TYPE_DISK && GetFileInformationByHandle(probe, &bi) &&
                 !(bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  win32::Close(probe);
  if (!regular) return std::unexpected(notRegular(path));
  HANDLE h = win32::Own(CreateFileW(win32::WidePath(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::PathError("open", path, GetLastError()));
  // The second open resolves the path anew and may reach something else by then, so the kept
  // handle is checked as well.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    win32::Close(h);
    return std::unexpected(notRegular(path));
  }
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = path;
  return FileReader(std::move(impl));
}

zum::Result<FileInfo> FileReader::Stat() const {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(impl_->h, &bi)) return std::unexpected(win32::PathError("stat", impl_->path, GetLastError()));
  return fromHandleInfo(bi);
}

zum::Result<std::string> FileReader::FinalPath() const { return win32::FinalPathOf(impl_->h, impl_->path); }

zum::Result<size_t> FileReader::ReadAt(char* buf, size_t n, int64_t off) const {
  // A positioned read moves the file pointer on Windows; callers of ReadAt do not mix it with Read.
  OVERLAPPED ov{};
  // The 64-bit offset is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD got = 0;
  // ReadFile takes a 32-bit count, so a request is cut to 1 GiB; callers must go by the returned
  // count and ask again for the rest.
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(impl_->h, buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(win32::PathError("read", impl_->path, err));
  }
  return static_cast<size_t>(got);
}

// Reads at the file pointer and advances it. At the end of the file the call succeeds with zero
// bytes, so 0 means the end unless n was 0.
zum::Result<size_t> FileReader::Read(char* buf, size_t n) {
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(impl_->h, buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(win32::PathError("read", impl_->path, err));
  }
  return static_cast<size_t>(got);
}

zum::Status FileReader::Seek(int64_t off) {
  LARGE_INTEGER li;
  li.QuadPart = off;
  if (!SetFilePointerEx(impl_->h, li, nullptr, FILE_BEGIN)) return std::unexpected(win32::PathError("seek", impl_->path, GetLastError()));
  return {};
}

void FileReader::Close() {
  // A moved-from reader has a null impl_ and a closed one holds INVALID_HANDLE_VALUE; both are
  // left alone, so the destructor can follow an explicit Close.
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) {
    win32::Close(impl_->h);
    impl_->h = INVALID_HANDLE_VALUE;
  }
}

}  // namespace sys
