#include "pkg/sys/fileio.h"

#include <windows.h>

#include "pkg/sys/win32/wide.h"

namespace sys {

namespace {

bool missing(DWORD err) {
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME;
}

zum::Error osError(const char* op, const std::string& path, DWORD err) {
  return zum::Error{std::string(op) + " " + path + ": " + win32::ErrorText(err), missing(err) ? kErrNotExist : ""};
}

int64_t fileTimeToUnixNs(FILETIME ft) {
  int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (t - 116444736000000000LL) * 100;
}

FileStat fromHandleInfo(const BY_HANDLE_FILE_INFORMATION& bi) {
  FileStat s;
  s.kind = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Dir : EntryKind::File;
  s.size = s.kind == EntryKind::Dir ? 0 : static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  s.mtimeNs = fileTimeToUnixNs(bi.ftLastWriteTime);
  return s;
}

// Opens path with links followed; directories need backup semantics.
HANDLE openFollow(const std::string& path, DWORD access) {
  return CreateFileW(win32::Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

zum::Result<FileStat> statFollow(const char* op, const std::string& path) {
  HANDLE h = openFollow(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(osError(op, path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION bi{};
  FileStat s;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    s.kind = EntryKind::Other;
  } else if (!GetFileInformationByHandle(h, &bi)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return std::unexpected(osError(op, path, err));
  } else {
    s = fromHandleInfo(bi);
  }
  CloseHandle(h);
  return s;
}

}  // namespace

zum::Result<FileStat> StatFollow(const std::string& path) { return statFollow("stat", path); }

struct FileReader::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::FileReader(FileReader&&) noexcept = default;
FileReader& FileReader::operator=(FileReader&&) noexcept = default;
FileReader::~FileReader() { Close(); }


zum::Result<FileReader> FileReader::Open(const std::string& path) {
  auto st = statFollow("open", path);
  if (!st) return std::unexpected(st.error());
  if (st->kind != EntryKind::File) return std::unexpected(zum::Error{"open " + path + ": not a regular file", kErrNotRegular});
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(osError("open", path, GetLastError()));
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return std::unexpected(zum::Error{"open " + path + ": not a regular file", kErrNotRegular});
  }
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = path;
  return FileReader(std::move(impl));
}

zum::Result<FileStat> FileReader::Stat() const {
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(impl_->h, &bi)) return std::unexpected(osError("stat", impl_->path, GetLastError()));
  return fromHandleInfo(bi);
}

zum::Result<size_t> FileReader::ReadAt(char* buf, size_t n, int64_t off) const {
  // A positioned read moves the file pointer on Windows; callers of ReadAt do not mix it with Read.
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off));
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(impl_->h, buf, want, &got, &ov)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(osError("read", impl_->path, err));
  }
  return static_cast<size_t>(got);
}

zum::Result<size_t> FileReader::Read(char* buf, size_t n) {
  DWORD got = 0;
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!ReadFile(impl_->h, buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return size_t{0};
    return std::unexpected(osError("read", impl_->path, err));
  }
  return static_cast<size_t>(got);
}

zum::Status FileReader::Seek(int64_t off) {
  LARGE_INTEGER li;
  li.QuadPart = off;
  if (!SetFilePointerEx(impl_->h, li, nullptr, FILE_BEGIN)) return std::unexpected(osError("seek", impl_->path, GetLastError()));
  return {};
}

void FileReader::Close() {
  if (impl_ && impl_->h != INVALID_HANDLE_VALUE) {
    CloseHandle(impl_->h);
    impl_->h = INVALID_HANDLE_VALUE;
  }
}

}  // namespace sys
