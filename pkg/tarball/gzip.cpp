/*
 * Streams gzip data through zlib in 64 KiB steps, from a caller's Source when reading and to a
 * caller's Sink when writing. The writer hands its input to a pump that drains the compressor into
 * the sink. Close must follow the last Write, because it puts out the remaining data and the
 * trailer, while the destructor only frees memory. The reader checks the first header, then
 * inflates on demand and runs through concatenated members as one stream.
 */
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/tarball/tarball.h"

namespace tarball {

namespace {
constexpr size_t kBuf = 64 * 1024;
std::string zText(const z_stream& z, int rc) {
  return std::string("gzip: ") + (z.msg ? z.msg : zError(rc));
}
}  // namespace

// ---- writer ----

struct GzipWriter::Impl {
  Sink out;
  z_stream z{};
  bool ok = false;
  bool closed = false;
  std::vector<unsigned char> buf = std::vector<unsigned char>(kBuf);

  zum::Status pump(int flush) {
    for (;;) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      int rc = deflate(&z, flush);
      // Z_BUF_ERROR is no failure here: it means there was nothing to do, as when the round before
      // filled buf exactly and used up the input.
      if (rc == Z_STREAM_ERROR) return zum::Fail(zText(z, rc));
      size_t have = buf.size() - z.avail_out;
      if (have > 0) {
        if (auto s = out(std::string_view(reinterpret_cast<char*>(buf.data()), have)); !s) return s;
      }
      // Room left in buf shows that deflate has taken all its input. Finishing goes on until the
      // trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return {};
    }
  }
};

GzipWriter::GzipWriter(Sink out, int level) : impl_(std::make_unique<Impl>()) {
  impl_->out = std::move(out);
  // 15 is the largest window, 32 KiB; adding 16 selects the gzip wrapper instead of zlib's.
  impl_->ok = deflateInit2(&impl_->z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (impl_->ok) deflateEnd(&impl_->z);
}

zum::Status GzipWriter::Write(std::string_view data) {
  if (!impl_->ok) return zum::Fail("gzip: cannot start the compressor");
  if (impl_->closed) return zum::Fail("gzip: write after close");
  while (!data.empty()) {
    // avail_in is a uInt, so larger data goes in pieces of at most 1 GiB, each used up when pump
    // succeeds.
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    impl_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    impl_->z.avail_in = static_cast<uInt>(k);
    if (auto s = impl_->pump(Z_NO_FLUSH); !s) return s;
    data.remove_prefix(k);
  }
  return {};
}

zum::Status GzipWriter::Close() {
  if (!impl_->ok) return zum::Fail("gzip: cannot start the compressor");
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->z.next_in = nullptr;
  impl_->z.avail_in = 0;
  return impl_->pump(Z_FINISH);
}

// ---- reader ----

struct GzipReader::Impl {
  Source in;
  z_stream z{};
  bool ok = false;
  bool headerDone = false;
  bool ended = false;  // after a member's end with no further input
  std::vector<unsigned char> buf = std::vector<unsigned char>(kBuf);

  zum::Status fill() {
    auto r = in(reinterpret_cast<char*>(buf.data()), buf.size());
    if (!r) return std::unexpected(r.error());
    z.next_in = buf.data();
    z.avail_in = static_cast<uInt>(*r);
    return {};
  }
};

GzipReader::GzipReader(Source in) : impl_(std::make_unique<Impl>()) {
  impl_->in = std::move(in);
  impl_->ok = inflateInit2(&impl_->z, 15 + 16) == Z_OK;
}

GzipReader::~GzipReader() {
  if (impl_->ok) inflateEnd(&impl_->z);
}

// Optional before Read, which calls it. Input without a single byte gives "EOF"; input that stops
// within the ten bytes gives kErrUnexpectedEOF.
zum::Status GzipReader::ReadHeader() {
  auto& m = *impl_;
  if (!m.ok) return zum::Fail("gzip: cannot start the decompressor");
  if (m.headerDone) return {};
  // Gather the ten fixed bytes, then let zlib parse the rest with them.
  unsigned char* p = m.buf.data();
  size_t got = 0;
  while (got < 10) {
    auto r = m.in(reinterpret_cast<char*>(p + got), m.buf.size() - got);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return got == 0 ? zum::Fail("EOF") : std::unexpected(kErrUnexpectedEOF);
    got += *r;
  }
  if (p[0] != 0x1f || p[1] != 0x8b || p[2] != 8) return zum::Fail("gzip: invalid header");
  // The source may have delivered more than ten bytes. All of them go to inflate, which parses the
  // header itself.
  m.z.next_in = p;
  m.z.avail_in = static_cast<uInt>(got);
  m.headerDone = true;
  return {};
}

// Returns as soon as there is some output, so fewer than n bytes are normal; 0 for a nonzero n
// means the end.
zum::Result<size_t> GzipReader::Read(char* out, size_t n) {
  auto& m = *impl_;
  if (auto s = ReadHeader(); !s) return std::unexpected(s.error());
  if (m.ended || n == 0) return size_t{0};
  m.z.next_out = reinterpret_cast<Bytef*>(out);
  m.z.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
  uInt want = m.z.avail_out;
  for (;;) {
    if (m.z.avail_in == 0) {
      if (auto s = m.fill(); !s) return std::unexpected(s.error());
      if (m.z.avail_in == 0) return std::unexpected(kErrUnexpectedEOF);
    }
    int rc = inflate(&m.z, Z_NO_FLUSH);
    size_t produced = want - m.z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow.
      if (m.z.avail_in == 0) {
        if (auto s = m.fill(); !s) return std::unexpected(s.error());
      }
      if (m.z.avail_in == 0) {
        m.ended = true;
        return produced;
      }
      // Only another member may follow; inflate checks the rest of its header after the reset. An
      // empty member leads straight on to the next, as returning 0 would signal the end.
      if (m.z.next_in[0] != 0x1f) return zum::Fail("gzip: invalid header");
      inflateReset(&m.z);
      if (produced > 0) return produced;
      continue;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return zum::Fail(zText(m.z, rc));
    if (rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) return zum::Fail(zText(m.z, rc));
    if (produced > 0) return produced;
  }
}

}  // namespace tarball
