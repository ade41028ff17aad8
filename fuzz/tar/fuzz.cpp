// Tar archives, gzip-wrapped when they start with gzip's magic: reading any bytes ends in
// entries or an error, and what was read comes back the same through the writer.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pkg/tarball/tarball.h"

namespace {

struct Entry {
  tarball::Header h;
  std::string data;
};

tarball::Source sourceOf(std::string_view& in) {
  return [&in](char* buf, size_t n) -> zum::Result<size_t> {
    size_t k = std::min(n, in.size());
    std::memcpy(buf, in.data(), k);
    in.remove_prefix(k);
    return k;
  };
}

// Entries read before the end or the first error.
std::vector<Entry> readAll(tarball::Source src) {
  std::vector<Entry> out;
  tarball::Reader r(std::move(src));
  for (int i = 0; i < 256; ++i) {
    auto h = r.Next();
    if (!h || !*h) break;
    Entry e{**h, {}};
    char buf[4096];
    bool ok = true;
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) {
        ok = false;
        break;
      }
      if (*n == 0) break;
      e.data.append(buf, *n);
    }
    if (!ok) break;
    out.push_back(std::move(e));
  }
  return out;
}

bool isDataType(char t) { return t == tarball::kTypeReg || t == tarball::kTypeRegA; }

// What the writer keeps of a header: octal fields it has no room for are not its job (the
// file service writes modes, times and sizes of real files), so those entries are skipped.
bool writable(const Entry& e) {
  const auto& h = e.h;
  auto fits = [](int64_t v, int64_t max) { return v >= 0 && v <= max; };
  if (!fits(h.mode, 07777777) || !fits(h.uid, 07777777) || !fits(h.gid, 07777777) || !fits(h.devmajor, 07777777) ||
      !fits(h.devminor, 07777777) || h.size < 0 || h.mtime < 0)
    return false;
  // Names are C strings in a header; a NUL ends them.
  for (const std::string* s : {&h.name, &h.linkname, &h.uname, &h.gname})
    if (s->find('\0') != std::string::npos) return false;
  if (!isDataType(h.type) && h.type != tarball::kTypeDir && h.type != tarball::kTypeSymlink && h.type != tarball::kTypeLink)
    return false;
  return static_cast<int64_t>(e.data.size()) == (isDataType(h.type) ? h.size : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<Entry> entries;
  if (in.size() >= 2 && static_cast<unsigned char>(in[0]) == 0x1f && static_cast<unsigned char>(in[1]) == 0x8b) {
    auto gz = std::make_shared<tarball::GzipReader>(sourceOf(in));
    size_t budget = 16 << 20;  // a small input may inflate a lot; stop reading there
    entries = readAll([gz, &budget](char* buf, size_t n) -> zum::Result<size_t> {
      if (budget == 0) return size_t{0};
      auto got = gz->Read(buf, std::min(n, budget));
      if (got) budget -= *got;
      return got;
    });
  } else {
    entries = readAll(sourceOf(in));
  }

  std::erase_if(entries, [](const Entry& e) { return !writable(e); });
  std::string archive;
  tarball::Writer w([&archive](std::string_view d) {
    archive.append(d);
    return zum::Ok();
  });
  for (const auto& e : entries) {
    FUZZ_CHECK(w.WriteHeader(e.h));
    FUZZ_CHECK(w.Write(e.data));
  }
  FUZZ_CHECK(w.Close());

  std::string_view back(archive);
  auto again = readAll(sourceOf(back));
  FUZZ_CHECK(again.size() == entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto &a = entries[i].h, &b = again[i].h;
    FUZZ_CHECK(a.name == b.name);
    FUZZ_CHECK(a.linkname == b.linkname);
    FUZZ_CHECK(a.size == b.size);
    FUZZ_CHECK(a.mode == b.mode);
    FUZZ_CHECK(a.mtime == b.mtime);
    FUZZ_CHECK(a.uid == b.uid && a.gid == b.gid);
    FUZZ_CHECK(a.uname == b.uname && a.gname == b.gname);
    FUZZ_CHECK(entries[i].data == again[i].data);
  }
  return 0;
}
