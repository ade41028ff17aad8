/*
 * Creates and writes files through FileWriter, and changes names, attributes and times by path.
 * The factories open a handle and store it with its path in Impl; Write and Truncate then work at
 * the handle's file pointer, and Close reports a failure that the destructor would drop. The opens
 * share read, write and delete access, so others can read or rename a file while it is being
 * written. Of a Unix mode, the 0200 bit alone has an effect, as the read-only attribute.
 */
#include "pkg/sys/fileops.h"

#include <windows.h>

#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"
#include "pkg/sys/win32/handle.h"
#include "pkg/sys/win32/longpath.h"
#include "pkg/sys/win32/oserror.h"

namespace sys {

namespace {
zum::Error lastError(std::string_view op, std::string_view p) { return win32::PathError(op, p, GetLastError()); }
}  // namespace

// The file closes with its Impl, so a writer moved over another closes the other's file.
struct FileWriter::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) win32::Close(h);
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::FileWriter(FileWriter&&) noexcept = default;
FileWriter& FileWriter::operator=(FileWriter&&) noexcept = default;
FileWriter::~FileWriter() = default;

zum::Result<FileWriter> FileWriter::CreateTemp(std::string_view dir, std::string_view prefix, uint32_t mode) {
  // The attribute binds later opens; the handle that creates a read-only file can still write to
  // it.
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  for (int attempt = 0; attempt < 10000; attempt++) {
    auto rnd = RandomBytes(4);
    if (!rnd) return std::unexpected(rnd.error());
    uint32_t v = 0;
    // The bytes are folded high byte first: 01 02 03 04 becomes 0x01020304, so the name ends in
    // 16909060. CREATE_NEW below fails on a taken name, so an existing file is left alone and the
    // loop tries another number.
    for (unsigned char ch : *rnd) v = (v << 8) | ch;
    std::string name = path::Join(dir, std::string(prefix) + std::to_string(v));
    HANDLE h = win32::Own(CreateFileW(win32::WidePath(name).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attrs, nullptr));
    if (h != INVALID_HANDLE_VALUE) {
      auto impl = std::make_unique<Impl>();
      impl->h = h;
      impl->path = name;
      return FileWriter(std::move(impl));
    }
    DWORD err = GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) return std::unexpected(win32::PathError("open", name, err));
  }
  return zum::Fail("createtemp " + std::string(dir) + ": too many attempts");
}

zum::Result<FileWriter> FileWriter::CreateNew(std::string_view p, uint32_t mode) {
  DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = win32::Own(CreateFileW(win32::WidePath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, attrs, nullptr));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", p));
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = std::string(p);
  return FileWriter(std::move(impl));
}

zum::Result<FileWriter> FileWriter::OpenAppend(std::string_view p) {
  HANDLE h = win32::Own(CreateFileW(win32::WidePath(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastError("open", p));
  // The file pointer is moved to the end once, here, and Write carries on from it. OPEN_EXISTING
  // above makes a missing file an error.
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_END);
  auto impl = std::make_unique<Impl>();
  impl->h = h;
  impl->path = std::string(p);
  return FileWriter(std::move(impl));
}

const std::string& FileWriter::Path() const { return impl_->path; }

zum::Status FileWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // The count is 32 bits wide, so large data goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls when each piece is written in full. Advancing by done also covers a short write.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(impl_->h, data.data(), chunk, &done, nullptr)) return std::unexpected(lastError("write", impl_->path));
    data.remove_prefix(done);
  }
  return {};
}

zum::Status FileWriter::Truncate(int64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = size;
  // This leaves the file pointer at size, so the next Write goes on from the new end. A size past
  // the old end extends the file.
  if (!SetFilePointerEx(impl_->h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(impl_->h))
    return std::unexpected(lastError("truncate", impl_->path));
  return {};
}

zum::Status FileWriter::Close() {
  if (impl_->h == INVALID_HANDLE_VALUE) return zum::Fail("close " + impl_->path + ": file already closed");
  HANDLE h = impl_->h;
  // Cleared before the close, so that the Impl destructor does not close the handle a second time,
  // even when this close fails.
  impl_->h = INVALID_HANDLE_VALUE;
  if (!win32::Close(h)) return std::unexpected(lastError("close", impl_->path));
  return {};
}

zum::Status Rename(std::string_view from, std::string_view to, bool replace) {
  // Without the flag an existing target makes the call fail. Copying is not allowed either way, so
  // moving a file to another volume fails too.
  DWORD flags = replace ? MOVEFILE_REPLACE_EXISTING : 0;
  if (!MoveFileExW(win32::WidePath(from).c_str(), win32::WidePath(to).c_str(), flags)) {
    DWORD err = GetLastError();
    return std::unexpected(zum::Error{"rename " + std::string(from) + " " + std::string(to) + ": " +
                                          win32::ErrorText(err),
                                      win32::ErrorKind(err)});
  }
  return {};
}

zum::Status Chmod(std::string_view p, uint32_t mode) {
  std::wstring w = win32::WidePath(p);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return std::unexpected(lastError("chmod", p));
  // Other attributes are kept: with 0x20 set, mode 0444 gives 0x21 and mode 0644 brings back 0x20.
  DWORD next = (mode & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (attrs | FILE_ATTRIBUTE_READONLY);
  if (next != attrs && !SetFileAttributesW(w.c_str(), next)) return std::unexpected(lastError("chmod", p));
  return {};
}

zum::Status SetModTime(std::string_view p, int64_t mtime_ns) {
  HANDLE h = win32::Own(CreateFileW(win32::WidePath(p).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::PathError("settime", p, GetLastError()));
  // The reverse of FileTimeToUnixNs. The division drops what is below 100 ns: 1000000250 reads
  // back as 1000000200.
  int64_t t = mtime_ns / 100 + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(t & 0xFFFFFFFF), static_cast<DWORD>(t >> 32)};
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  DWORD err = GetLastError();
  win32::Close(h);
  if (!ok) return std::unexpected(win32::PathError("settime", p, err));
  return {};
}

}  // namespace sys
