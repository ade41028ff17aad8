#pragma once
// Tar archives (ustar, with PAX extended headers for what ustar cannot hold) and gzip streams,
// read and written as streams through plain read and write functions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace tarball {

// Sink of bytes; Source reads up to n bytes, 0 at the end.
using Sink = std::function<zum::Status(std::string_view data)>;
using Source = std::function<zum::Result<size_t>(char* buf, size_t n)>;

// Entry types as the header's type flag.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';  // legacy regular file
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';

struct Header {
  char type = kTypeReg;
  std::string name;
  std::string linkname;
  int64_t size = 0;
  int64_t mode = 0;   // permission bits with set-id and sticky bits
  int64_t mtime = 0;  // seconds since 1970
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t devmajor = 0;
  int64_t devminor = 0;
};

// A header that does not parse or whose checksum is wrong.
inline const zum::Error kErrHeader{"archive/tar: invalid tar header", "tarball.header"};
// The archive or the compressed stream ended inside an entry, a header or a member.
inline const zum::Error kErrUnexpectedEOF{"unexpected EOF", "tarball.unexpected-eof"};
// More data than the entry's header announced.
inline const zum::Error kErrWriteTooLong{"archive/tar: write too long", "tarball.write-too-long"};

// Writes an archive entry by entry. An entry takes exactly the size in its header.
class Writer {
 public:
  explicit Writer(Sink out);
  // Starts an entry; the previous one must be complete.
  zum::Status WriteHeader(const Header& h);
  // Data of the current entry; more than its header's size fails with kErrWriteTooLong
  // after the part that fits was taken.
  zum::Status Write(std::string_view data);
  // Bytes the current entry still expects.
  int64_t Remaining() const { return remain_; }
  // Ends the archive with its two zero blocks, only when the last entry is complete;
  // otherwise fails and writes nothing more.
  zum::Status Close();

 private:
  zum::Status finishEntry();
  zum::Status writeBlock(const char* block);
  Sink out_;
  int64_t remain_ = 0;
  int64_t pad_ = 0;
  bool closed_ = false;
};

// Reads an archive entry by entry.
class Reader {
 public:
  explicit Reader(Source in);
  // The next entry's header, or nullopt at the end of the archive. The data of the previous
  // entry not read yet is passed over. GNU long names and PAX records are applied.
  zum::Result<std::optional<Header>> Next();
  // Data of the current entry; 0 at its end.
  zum::Result<size_t> Read(char* buf, size_t n);

 private:
  zum::Status readFull(char* buf, size_t n, bool* cleanEOF);
  zum::Status skip(int64_t n);
  zum::Result<std::string> readAllData(int64_t n);
  Source in_;
  int64_t remain_ = 0;
  int64_t pad_ = 0;
  bool done_ = false;
};

// gzip compression (a level from zlib: -1 is the default, 6).
class GzipWriter {
 public:
  explicit GzipWriter(Sink out, int level = -1);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  zum::Status Write(std::string_view data);
  // Finishes the stream (once).
  zum::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// gzip decompression; concatenated members are read as one stream.
class GzipReader {
 public:
  explicit GzipReader(Source in);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  // Reads and checks the first member's header ("gzip: invalid header", "unexpected EOF", "EOF").
  zum::Status ReadHeader();
  // Decompressed bytes; 0 at the end. Calls ReadHeader first when not done yet.
  zum::Result<size_t> Read(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarball
