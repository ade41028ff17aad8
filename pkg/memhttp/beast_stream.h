/*
 * Lets Beast read and write HTTP messages over an in-memory Conn. Reads hand over what one Conn
 * read yields, while writes pass on all the buffers before they return. Conn errors become Beast
 * error codes, and the original error stays in lastError for callers that want its text.
 */
#pragma once
// Adapts a Conn to Beast's synchronous stream concepts.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "pkg/memhttp/conn.h"

namespace memhttp::detail {

// Borrows the Conn, which must outlive it. Its members have no lock, so the client's reading and
// writing threads each use their own adapter on the same Conn.
class BeastConn {
 public:
  explicit BeastConn(Conn& c) : c_(c) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs, boost::beast::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::mutable_buffer b = *it;
      // A Conn read of zero bytes returns 0, which would be mistaken for the end below.
      if (b.size() == 0) continue;
      auto r = c_.Read(static_cast<char*>(b.data()), b.size());
      if (!r) {
        lastError = r.error();
        ec = zum::Is(r.error(), kErrTimeout) ? boost::beast::error_code(boost::beast::error::timeout)
                                             : boost::beast::error_code(boost::asio::error::connection_aborted);
        return 0;
      }
      // With room in the buffer, 0 means that the connection was closed and its bytes are drained.
      if (*r == 0) ec = boost::asio::error::eof;
      return *r;
    }
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& bufs) {
    boost::beast::error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, boost::beast::error_code& ec) {
    ec = {};
    // A chunk comes as its size line, its data and a line end: one write instead of three
    // wakes the reader once.
    size_t pieces = 0, bytes = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      pieces++;
      bytes += boost::asio::const_buffer(*it).size();
    }
    // A 32 KiB chunk with a 6-byte size line and a 2-byte end makes 32776 bytes and is joined. A
    // single piece, or more than kGather, goes out without the copy.
    if (pieces > 1 && bytes <= kGather) {
      gather_.clear();
      for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
        boost::asio::const_buffer b = *it;
        gather_.append(static_cast<const char*>(b.data()), b.size());
      }
      if (auto r = c_.Write(gather_); !r) {
        lastError = r.error();
        ec = boost::asio::error::broken_pipe;
        return 0;
      }
      return bytes;
    }
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (!r) {
        lastError = r.error();
        ec = boost::asio::error::broken_pipe;
        // Counts only the pieces written whole before the failure.
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs) {
    boost::beast::error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  zum::Error lastError;

 private:
  static constexpr size_t kGather = 256 * 1024;
  Conn& c_;
  std::string gather_;
};

}  // namespace memhttp::detail
