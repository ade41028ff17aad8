/*
 * Writes and reads tar archives as a stream of 512-byte blocks: a header for each entry, then its
 * data padded with zeros to a full block. Names, sizes and times that the ustar header cannot hold
 * go into PAX records ahead of the entry; the reader merges such records, and GNU long names, into
 * the header that follows. Both sides track the data still due in remain_ and the padding in pad_.
 * A writer calls WriteHeader, then Write for exactly the announced bytes, and Close at the end; a
 * reader calls Next and may leave data unread.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "pkg/base/readfull.h"
#include "pkg/tarball/tarball.h"

namespace tarball {

namespace {

constexpr size_t kBlock = 512;
// Larger entry sizes than any file system holds; the cap keeps the arithmetic in range.
constexpr int64_t kMaxSize = int64_t{1} << 62;
const char kZero[kBlock] = {};

// Header field offsets and sizes.
struct Field {
  size_t off, len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kType{156, 1}, kLinkname{157, 100}, kMagic{257, 6}, kVersion{263, 2}, kUname{265, 32},
    kGname{297, 32}, kDevmajor{329, 8}, kDevminor{337, 8}, kPrefix{345, 155};

// NUL counts as unfit too, since a header string ends at the first one.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// One byte is kept for the closing NUL, which leaves len - 1 digits of 3 bits. The 12-byte size
// field has 11 digits, so 8589934591 fits and 8589934592 (8 GiB) does not. From 22 bytes on the
// shift would overflow, and any non-negative value fits.
bool fitsOctal(size_t len, int64_t v) { return v >= 0 && (len >= 22 || v < (int64_t{1} << (3 * (len - 1)))); }

// Writes right-aligned digits and a NUL: 0644 in an 8-byte field becomes "0000644". A value that
// does not fit is written as zero; for size and mtime, WriteHeader adds a PAX record with the real
// one.
void putOctal(char* blk, Field f, int64_t v) {
  if (!fitsOctal(f.len, v)) v = 0;
  char* p = blk + f.off;
  std::memset(p, '0', f.len - 1);
  p[f.len - 1] = 0;
  for (size_t i = f.len - 1; i > 0 && v > 0; i--) {
    p[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

// Relies on the block being zeroed beforehand. A string that fills the field gets no NUL, which
// cstr allows for.
void putString(char* blk, Field f, std::string_view s) {
  std::memcpy(blk + f.off, s.data(), std::min(s.size(), f.len));
}

// "%d %s=%s\n" where the count includes itself.
std::string paxRecord(std::string_view key, std::string_view value) {
  size_t size = key.size() + value.size() + 3;  // blank, "=", line feed
  size_t n = size + std::to_string(size).size();
  // The count's own digits can make it one digit longer. For "path" with a 91-byte value, size is
  // 98 and adding 2 gives 100, which has three digits, so n becomes 101. With 90 bytes, 97 + 2 =
  // 99 stands.
  if (std::to_string(n).size() != std::to_string(size).size()) n++;
  return std::to_string(n) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

// Splits a long ASCII name into ustar's prefix and name fields.
bool splitUSTARPath(std::string_view name, std::string& prefix, std::string& suffix) {
  size_t length = name.size();
  if (length <= kName.len || !isASCII(name)) return false;
  // The slash may stand at index 155 at most, so only the first 156 bytes are searched. In shorter
  // names a directory's closing slash is left out, as splitting there would leave an empty name.
  if (length > kPrefix.len + 1) {
    length = kPrefix.len + 1;
  } else if (name[length - 1] == '/') {
    length--;
  }
  size_t i = name.substr(0, length).rfind('/');
  // A split at a leading slash is refused: the prefix would be empty, and the reader would not put
  // the slash back.
  if (i == std::string_view::npos || i == 0) return false;
  size_t nlen = name.size() - i - 1;
  if (nlen > kName.len || nlen == 0 || i > kPrefix.len) return false;
  prefix = std::string(name.substr(0, i));
  suffix = std::string(name.substr(i + 1));
  return true;
}

std::string asciiOnly(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80 && c != 0) out.push_back(c);
  return out;
}

// Sums the block with the checksum field as blanks, so it has to be the last change to the block.
// The sum is at most 512 * 255 = 130560, which fits six octal digits.
void setChecksum(char* blk) {
  std::memset(blk + kChksum.off, ' ', kChksum.len);
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; i++) sum += static_cast<unsigned char>(blk[i]);
  // Six octal digits, NUL, blank: the classic layout.
  char* p = blk + kChksum.off;
  for (int i = 5; i >= 0; i--) {
    p[i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  p[6] = 0;
  p[7] = ' ';
}

void fillUSTAR(char* blk, const Header& h, std::string_view name, std::string_view prefix,
               std::string_view linkname, int64_t size, int64_t mtime) {
  std::memset(blk, 0, kBlock);
  putString(blk, kName, name);
  putOctal(blk, kMode, h.mode);
  putOctal(blk, kUid, h.uid);
  putOctal(blk, kGid, h.gid);
  putOctal(blk, kSize, size);
  putOctal(blk, kMtime, mtime);
  blk[kType.off] = h.type;
  putString(blk, kLinkname, linkname);
  std::memcpy(blk + kMagic.off, "ustar\0", 6);
  std::memcpy(blk + kVersion.off, "00", 2);
  putString(blk, kUname, h.uname);
  putString(blk, kGname, h.gname);
  putOctal(blk, kDevmajor, h.devmajor);
  putOctal(blk, kDevminor, h.devminor);
  putString(blk, kPrefix, prefix);
  setChecksum(blk);
}

// ---- reading ----

std::string_view cstr(const char* blk, Field f) {
  std::string_view s(blk + f.off, f.len);
  size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

// Reads octal text, or the base-256 form marked by the top bit of the first byte. Blanks and NULs
// around octal text are dropped and an empty field is 0; other stray characters give nullopt.
std::optional<int64_t> parseNumeric(const char* blk, Field f) {
  auto* p = reinterpret_cast<const unsigned char*>(blk + f.off);
  if (f.len > 0 && (p[0] & 0x80)) {
    // base-256, two's complement
    bool neg = p[0] & 0x40;
    uint64_t v = 0;
    for (size_t i = 0; i < f.len; i++) {
      unsigned char c = p[i];
      // A negative number is read as its complement: twelve 0xff bytes give v = 0, and the result
      // is -0 - 1 = -1.
      if (neg) c = static_cast<unsigned char>(~c);
      if (i == 0) c &= 0x7f;
      // Tested before the shift, which would push the top byte out. The test after the loop keeps
      // the value within int64_t.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | c;
    }
    if (v >> 63) return std::nullopt;
    return neg ? -static_cast<int64_t>(v) - 1 : static_cast<int64_t>(v);
  }
  std::string_view s(blk + f.off, f.len);
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == 0)) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == 0)) e--;
  s = s.substr(b, e - b);
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 8);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Some tar programs sum signed chars, so either sum is accepted. The two differ only when the
// block has bytes above 0x7f.
bool checksumOK(const char* blk) {
  auto want = parseNumeric(blk, kChksum);
  if (!want) return false;
  int64_t uns = 0, sig = 0;
  for (size_t i = 0; i < kBlock; i++) {
    char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : blk[i];
    uns += static_cast<unsigned char>(c);
    sig += static_cast<signed char>(c);
  }
  return *want == uns || *want == sig;
}

// Entries of these types have no data blocks, whatever their size field says.
bool headerOnly(char t) {
  return t == kTypeLink || t == kTypeSymlink || t == kTypeChar || t == kTypeBlock || t == kTypeDir ||
         t == kTypeFifo;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct PaxValues {
  std::optional<std::string> path, linkpath, uname, gname;
  std::optional<int64_t> size, mtime, uid, gid;
};

// Parses PAX records ("%d key=value\n") into v.
bool applyPAX(std::string_view data, PaxValues& v) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return false;
    auto n = parseDecimal(data.substr(0, sp));
    // The count covers its own digits, the blank and the line feed. In "12 path=abc\n" sp is 2 and
    // 9 bytes follow the blank. The checks keep the subtraction below from wrapping and the record
    // inside data.
    if (!n || *n <= static_cast<int64_t>(sp) + 1 || static_cast<size_t>(*n) > data.size()) return false;
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*n) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*n));
    if (rec.empty() || rec.back() != '\n') return false;
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view k = rec.substr(0, eq), val = rec.substr(eq + 1);
    // A name cut short at a NUL would write another file than the one the archive names.
    if ((k == "path" || k == "linkpath" || k == "uname" || k == "gname") && val.find('\0') != std::string_view::npos)
      return false;
    // Of repeated keys the last one wins, and unknown keys are passed over.
    if (k == "path") {
      v.path = std::string(val);
    } else if (k == "linkpath") {
      v.linkpath = std::string(val);
    } else if (k == "uname") {
      v.uname = std::string(val);
    } else if (k == "gname") {
      v.gname = std::string(val);
    } else if (k == "size" || k == "uid" || k == "gid") {
      auto x = parseDecimal(val);
      if (!x || *x < 0) return false;
      (k == "size" ? v.size : k == "uid" ? v.uid : v.gid) = *x;
    } else if (k == "mtime") {
      // The fraction is dropped, so "12.75" becomes 12.
      auto x = parseDecimal(val.substr(0, val.find('.')));
      if (!x) return false;
      v.mtime = *x;
    }
  }
  return true;
}

}  // namespace

// ---- Writer ----

Writer::Writer(Sink out) : out_(std::move(out)) {}

zum::Status Writer::writeBlock(const char* block) { return out_(std::string_view(block, kBlock)); }

// Refuses to go on while data is owed, because a reader would take the next header for the entry's
// content.
zum::Status Writer::finishEntry() {
  if (remain_ > 0) return zum::Fail("archive/tar: missed writing " + std::to_string(remain_) + " bytes");
  if (pad_ > 0) {
    if (auto s = out_(std::string_view(kZero, static_cast<size_t>(pad_))); !s) return s;
    pad_ = 0;
  }
  return {};
}

zum::Status Writer::WriteHeader(const Header& h) {
  if (closed_) return zum::Fail("archive/tar: write after close");
  if (auto s = finishEntry(); !s) return s;

  std::string pax;
  std::string name = h.name, prefix;
  if (!isASCII(h.name) || (h.name.size() > kName.len && !splitUSTARPath(h.name, prefix, name))) {
    pax += paxRecord("path", h.name);
    // Readers without PAX support still get a name, stripped to ASCII and later cut to 100 bytes.
    name = asciiOnly(h.name);
    prefix.clear();
  }
  std::string linkname = h.linkname;
  if (!isASCII(h.linkname) || h.linkname.size() > kLinkname.len) {
    pax += paxRecord("linkpath", h.linkname);
    linkname = asciiOnly(h.linkname);
  }
  if (!fitsOctal(kSize.len, h.size)) pax += paxRecord("size", std::to_string(h.size));
  if (!fitsOctal(kMtime.len, h.mtime)) pax += paxRecord("mtime", std::to_string(h.mtime));
  if (!isASCII(h.uname) || h.uname.size() > kUname.len) pax += paxRecord("uname", h.uname);
  if (!isASCII(h.gname) || h.gname.size() > kGname.len) pax += paxRecord("gname", h.gname);

  char blk[kBlock];
  if (!pax.empty()) {
    // The extended header's own name: "PaxHeaders.0/" + the base name, in the entry's folder.
    std::string plain = asciiOnly(h.name);
    while (!plain.empty() && plain.back() == '/') plain.pop_back();
    size_t slash = plain.rfind('/');
    std::string dir = slash == std::string::npos ? "" : plain.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? plain : plain.substr(slash + 1);
    std::string xname = (dir + "PaxHeaders.0/" + base).substr(0, kName.len);
    Header xh;
    xh.type = kTypeXHeader;
    xh.mode = 0644;
    xh.mtime = fitsOctal(kMtime.len, h.mtime) ? h.mtime : 0;
    fillUSTAR(blk, xh, xname, "", "", static_cast<int64_t>(pax.size()), xh.mtime);
    if (auto s = writeBlock(blk); !s) return s;
    if (auto s = out_(pax); !s) return s;
    // 101 bytes of records need 411 zeros. The outer modulo turns 512 into 0 when they end on a
    // block boundary.
    size_t rest = (kBlock - pax.size() % kBlock) % kBlock;
    if (rest) {
      if (auto s = out_(std::string_view(kZero, rest)); !s) return s;
    }
  }
  if (name.size() > kName.len) name.resize(kName.len);
  if (linkname.size() > kLinkname.len) linkname.resize(kLinkname.len);
  std::string uname = isASCII(h.uname) ? h.uname.substr(0, kUname.len) : asciiOnly(h.uname).substr(0, kUname.len);
  std::string gname = isASCII(h.gname) ? h.gname.substr(0, kGname.len) : asciiOnly(h.gname).substr(0, kGname.len);
  Header plain = h;
  plain.uname = uname;
  plain.gname = gname;
  fillUSTAR(blk, plain, name, prefix, linkname, h.size, h.mtime);
  if (auto s = writeBlock(blk); !s) return s;
  int64_t size = headerOnly(h.type) ? 0 : std::max<int64_t>(h.size, 0);
  remain_ = size;
  // 1000 bytes of data take 24 of padding, 1024 take none.
  pad_ = static_cast<int64_t>((kBlock - static_cast<uint64_t>(size) % kBlock) % kBlock);
  return {};
}

zum::Status Writer::Write(std::string_view data) {
  if (closed_) return zum::Fail("archive/tar: write after close");
  // The part that still fits is written before the error is returned, so the entry is then
  // complete.
  bool tooLong = static_cast<int64_t>(data.size()) > remain_;
  if (tooLong) data = data.substr(0, static_cast<size_t>(remain_));
  if (!data.empty()) {
    if (auto s = out_(data); !s) return s;
    remain_ -= static_cast<int64_t>(data.size());
  }
  if (tooLong) return std::unexpected(kErrWriteTooLong);
  return {};
}

// closed_ is set only after finishEntry succeeds, so an entry short of data can still be
// completed. Two zero blocks mark the end of the archive.
zum::Status Writer::Close() {
  if (closed_) return {};
  if (auto s = finishEntry(); !s) return s;
  closed_ = true;
  if (auto s = writeBlock(kZero); !s) return s;
  return writeBlock(kZero);
}

// ---- Reader ----

Reader::Reader(Source in) : in_(std::move(in)) {}

// With cleanEOF, an end before the first byte is no error but sets the flag. The flag is not
// cleared here, so the caller has to start it at false.
zum::Status Reader::readFull(char* buf, size_t n, bool* cleanEOF) {
  const zum::FullRead r = zum::ReadFull(in_, buf, n);
  if (r.error) return std::unexpected(*r.error);
  if (r.n == n) return {};
  if (r.n == 0 && cleanEOF) {
    *cleanEOF = true;
    return {};
  }
  return std::unexpected(kErrUnexpectedEOF);
}

zum::Status Reader::skip(int64_t n) {
  char buf[8192];
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof buf));
    if (auto s = readFull(buf, k, nullptr); !s) return s;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

zum::Result<std::string> Reader::readAllData(int64_t n) {
  // The size comes from the archive and decides the allocation, so extension data is limited to 1
  // MiB.
  if (n < 0 || n > (int64_t{1} << 20)) return std::unexpected(kErrHeader);
  std::string s(static_cast<size_t>(n), '\0');
  if (auto st = readFull(s.data(), s.size(), nullptr); !st) return std::unexpected(st.error());
  int64_t pad = static_cast<int64_t>((kBlock - static_cast<uint64_t>(n) % kBlock) % kBlock);
  if (auto st = skip(pad); !st) return std::unexpected(st.error());
  return s;
}

zum::Result<std::optional<Header>> Reader::Next() {
  if (done_) return std::nullopt;
  // Passes over what the caller left unread, so that the next header is read from a block
  // boundary.
  if (auto s = skip(remain_ + pad_); !s) return std::unexpected(s.error());
  remain_ = pad_ = 0;

  // Gathered over any number of extension headers for the one entry that follows. Being local to
  // the call, they cannot reach a later entry.
  PaxValues pax;
  std::optional<std::string> longName, longLink;
  for (;;) {
    char blk[kBlock];
    bool eof = false;
    if (auto s = readFull(blk, kBlock, &eof); !s) return std::unexpected(s.error());
    if (eof) {
      done_ = true;
      return std::nullopt;
    }
    if (std::memcmp(blk, kZero, kBlock) == 0) {
      eof = false;
      if (auto s = readFull(blk, kBlock, &eof); !s) return std::unexpected(s.error());
      // The end is two zero blocks. One zero block and then the end of input is accepted too, but
      // not one followed by other content.
      if (eof || std::memcmp(blk, kZero, kBlock) == 0) {
        done_ = true;
        return std::nullopt;
      }
      return std::unexpected(kErrHeader);
    }
    if (!checksumOK(blk)) return std::unexpected(kErrHeader);

    Header h;
    h.type = blk[kType.off];
    auto mode = parseNumeric(blk, kMode), uid = parseNumeric(blk, kUid), gid = parseNumeric(blk, kGid),
         size = parseNumeric(blk, kSize), mtime = parseNumeric(blk, kMtime);
    if (!mode || !uid || !gid || !size || !mtime || *size < 0) return std::unexpected(kErrHeader);
    h.mode = *mode;
    h.uid = *uid;
    h.gid = *gid;
    h.size = *size;
    h.mtime = *mtime;
    h.name = std::string(cstr(blk, kName));
    h.linkname = std::string(cstr(blk, kLinkname));
    std::string_view magic(blk + kMagic.off, 6);
    if (magic == std::string_view("ustar\0", 6) || magic == "ustar ") {
      h.uname = std::string(cstr(blk, kUname));
      h.gname = std::string(cstr(blk, kGname));
      h.devmajor = parseNumeric(blk, kDevmajor).value_or(0);
      h.devminor = parseNumeric(blk, kDevminor).value_or(0);
      // The GNU form, "ustar" with a blank, uses the prefix area for other fields.
      if (magic == std::string_view("ustar\0", 6)) {
        auto prefix = cstr(blk, kPrefix);
        if (!prefix.empty()) h.name = std::string(prefix) + "/" + h.name;
      }
    }

    if (h.type == kTypeXHeader || h.type == kTypeGNULongName || h.type == kTypeGNULongLink) {
      auto data = readAllData(h.size);
      if (!data) return std::unexpected(data.error());
      if (h.type == kTypeXHeader) {
        if (!applyPAX(*data, pax)) return std::unexpected(kErrHeader);
      } else {
        std::string v = data->substr(0, data->find('\0'));
        (h.type == kTypeGNULongName ? longName : longLink) = v;
      }
      continue;
    }

    if (longName) h.name = *longName;
    if (longLink) h.linkname = *longLink;
    // PAX values are applied after the GNU names and so win over them. size must be replaced
    // before n is computed, as n decides where the next header is looked for.
    if (pax.path) h.name = *pax.path;
    if (pax.linkpath) h.linkname = *pax.linkpath;
    if (pax.uname) h.uname = *pax.uname;
    if (pax.gname) h.gname = *pax.gname;
    if (pax.size) h.size = *pax.size;
    if (pax.mtime) h.mtime = *pax.mtime;
    if (pax.uid) h.uid = *pax.uid;
    if (pax.gid) h.gid = *pax.gid;
    // Old archives mark a directory only by the slash at the end of its name.
    if (h.type == kTypeRegA) h.type = h.name.ends_with('/') ? kTypeDir : kTypeReg;
    int64_t n = headerOnly(h.type) ? 0 : h.size;
    if (n > kMaxSize) return std::unexpected(kErrHeader);  // remain_ + pad_ must not overflow
    remain_ = n;
    pad_ = static_cast<int64_t>((kBlock - static_cast<uint64_t>(n) % kBlock) % kBlock);
    return h;
  }
}

// Returns 0 at the end of the entry's data and leaves the padding to Next. Input that ends sooner
// is an error, so a cut archive is not taken for a complete entry.
zum::Result<size_t> Reader::Read(char* buf, size_t n) {
  if (remain_ <= 0 || n == 0) return size_t{0};
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remain_));
  auto r = in_(buf, n);
  if (!r) return r;
  if (*r == 0) return std::unexpected(kErrUnexpectedEOF);
  remain_ -= static_cast<int64_t>(*r);
  return r;
}

}  // namespace tarball
