/*
 * Checks the tar and gzip streams in memory first, then against the python3 and tar programs.
 * Small adapters turn a string into a Sink or a Source, so the writers append to a string and the
 * readers take it back in pieces of a chosen size. tarOf and gz build archives from entries,
 * gunzip and readTar undo them, and the round trip compares the two lists. Other tests probe the
 * limits where a plain ustar header no longer suffices and the errors for cut or damaged input.
 * The interop tests work in a scratch folder and skip when the programs are absent.
 */
#include "pkg/tarball/tarball.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/sys/fs.h"
#include "pkg/sys/testing.h"

namespace tarball {
namespace {

struct Entry {
  Header h;
  std::string data;
};

// The sink keeps a reference, so the string has to outlive the writer that holds the sink.
Sink toString(std::string& s) {
  return [&s](std::string_view d) -> zum::Status {
    s.append(d);
    return {};
  };
}

// step caps what one call hands out: a small value makes the reader assemble its blocks from short
// reads, while the default is far above the size of the strings used here.
Source fromString(std::string s, size_t step = 1u << 30) {
  // A std::function can be copied, so position and data sit behind shared pointers: a copy of the
  // source goes on where the other stopped.
  auto pos = std::make_shared<size_t>(0);
  auto data = std::make_shared<std::string>(std::move(s));
  return [data, pos, step](char* b, size_t n) -> zum::Result<size_t> {
    // Once everything is handed out, data->size() - *pos is 0, which yields the 0 that marks a
    // Source's end.
    size_t k = std::min({n, data->size() - *pos, step});
    std::copy_n(data->data() + *pos, k, b);
    *pos += k;
    return k;
  };
}

std::string tarOf(const std::vector<Entry>& es) {
  std::string out;
  Writer w(toString(out));
  for (auto& e : es) {
    EXPECT_TRUE(w.WriteHeader(e.h));
    EXPECT_TRUE(w.Write(e.data));
  }
  // Close succeeds only when the last entry got all its announced bytes, so h.size and the data of
  // an entry must agree.
  EXPECT_TRUE(w.Close());
  return out;
}

std::string gz(const std::string& data) {
  std::string out;
  GzipWriter g(toString(out));
  EXPECT_TRUE(g.Write(data));
  EXPECT_TRUE(g.Close());
  return out;
}

zum::Result<std::string> gunzip(const std::string& data, size_t step = 1u << 30) {
  GzipReader g(fromString(data, step));
  std::string out;
  char buf[1000];
  for (;;) {
    auto r = g.Read(buf, sizeof buf);
    // An error discards what was decompressed before it; callers get the whole text or the error.
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return out;
    out.append(buf, *r);
  }
}

std::vector<Entry> readTar(const std::string& data) {
  // 333 does not divide 512, so headers and data blocks straddle the reads.
  Reader r(fromString(data, 333));
  std::vector<Entry> out;
  for (;;) {
    auto h = r.Next();
    EXPECT_TRUE(h) << h.error().message;
    // A failed Next is recorded by the EXPECT above and ends the loop too, returning the entries
    // read so far.
    if (!h || !*h) return out;
    Entry e{**h, {}};
    char buf[700];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      e.data.append(buf, *n);
    }
    out.push_back(e);
  }
}

Header hdr(char type, std::string name, int64_t size = 0, int64_t mode = 0644) {
  Header h;
  h.type = type;
  h.name = std::move(name);
  h.size = size;
  h.mode = mode;
  h.mtime = 1700000000;
  return h;
}

std::vector<Entry> sample() {
  // 236 bytes, yet it fits a ustar header: split at the second slash, the prefix takes 90 + 1 + 60
  // = 151 bytes (limit 155) and the name 84 (limit 100).
  std::string longSplit = std::string(90, 'd') + "/" + std::string(60, 'e') + "/" + std::string(80, 'f') + ".txt";
  // 150 bytes without a slash cannot be split, so this name needs a PAX record.
  std::string longFlat = std::string(150, 'g');
  // Sizes count bytes, not characters: the two Chinese characters of data take 6 in UTF-8.
  return {
      {hdr(kTypeReg, "a.txt", 5), "hello"},
      {hdr(kTypeDir, "sub/", 0, 0755), ""},
      {hdr(kTypeReg, "sub/b.txt", 1500, 04755), std::string(1500, 'x')},
      {hdr(kTypeReg, longSplit, 3), "abc"},
      {hdr(kTypeReg, longFlat, 0), ""},
      {hdr(kTypeReg, "中文/名字.txt", 6), "汉字"},
      {hdr(kTypeSymlink, "link", 0, 0777), ""},
      {hdr(kTypeFifo, "pipe", 0, 0600), ""},
  };
}

TEST(Tar, RoundTrip) {
  auto es = sample();
  auto got = readTar(*gunzip(gz(tarOf(es)), 100));
  ASSERT_EQ(got.size(), es.size());
  for (size_t i = 0; i < es.size(); i++) {
    SCOPED_TRACE(es[i].h.name);
    EXPECT_EQ(got[i].h.name, es[i].h.name);
    EXPECT_EQ(got[i].h.type, es[i].h.type);
    EXPECT_EQ(got[i].h.size, es[i].h.size);
    EXPECT_EQ(got[i].h.mode, es[i].h.mode);
    EXPECT_EQ(got[i].h.mtime, es[i].h.mtime);
    EXPECT_EQ(got[i].data, es[i].data);
  }
}

TEST(Tar, PaxOnlyWhereUstarCannot) {
  // The writer is neither given data nor closed, so the result holds headers alone: 512 bytes for
  // a plain one, more when an extended header precedes it.
  auto one = [](const std::string& name) {
    std::string out;
    Writer w(toString(out));
    EXPECT_TRUE(w.WriteHeader(hdr(kTypeReg, name)));
    return out;
  };
  EXPECT_EQ(one("plain.txt").size(), 512u);
  // 100 bytes fill the name field exactly; the 101 tried below, with no slash to split at, are the
  // first that do not fit.
  EXPECT_EQ(one(std::string(100, 'a')).size(), 512u);
  EXPECT_EQ(one(std::string(60, 'a') + "/" + std::string(60, 'b')).size(), 512u);  // prefix field
  EXPECT_GT(one(std::string(101, 'a')).size(), 512u);
  std::string cn = one("名.txt");
  EXPECT_NE(cn.find("path=名.txt\n"), std::string::npos);
  // Offset 156 is the type flag of a tar header, so the extended header comes before the entry's
  // own.
  EXPECT_EQ(cn[156], kTypeXHeader);
}

TEST(Tar, HugeSizeHeader) {
  std::string out;
  Writer w(toString(out));
  // 2^33 = 8589934592, one more than the largest value eleven octal digits can hold in the size
  // field.
  int64_t big = int64_t{8} << 30;
  ASSERT_TRUE(w.WriteHeader(hdr(kTypeReg, "big.bin", big)));
  EXPECT_NE(out.find("size=8589934592\n"), std::string::npos);
  EXPECT_EQ(w.Remaining(), big);
  // The 8 GiB of data need not exist: Next returns the header before any of it is read.
  Reader r(fromString(out));
  auto h = r.Next();
  ASSERT_TRUE(h && *h);
  EXPECT_EQ((*h)->size, big);
  EXPECT_EQ((*h)->name, "big.bin");
  // Just below the limit stays plain ustar.
  std::string small;
  Writer w2(toString(small));
  ASSERT_TRUE(w2.WriteHeader(hdr(kTypeReg, "b", big - 1)));
  EXPECT_EQ(small.size(), 512u);
}

TEST(Tar, IncompleteEntryEndsWithoutTrailer) {
  std::string out;
  Writer w(toString(out));
  ASSERT_TRUE(w.WriteHeader(hdr(kTypeReg, "a", 10)));
  ASSERT_TRUE(w.Write("12345"));
  // 5 of the 10 bytes are still due, so 5 of these 7 are taken and the other 2 cause the error,
  // leaving Remaining at 0.
  auto tooLong = w.Write("1234567");
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message, kErrWriteTooLong.message);
  EXPECT_EQ(w.Remaining(), 0);

  std::string cut;
  Writer w2(toString(cut));
  ASSERT_TRUE(w2.WriteHeader(hdr(kTypeReg, "a", 10)));
  ASSERT_TRUE(w2.Write("123"));
  EXPECT_FALSE(w2.Close());
  // The header and the 3 data bytes only: neither padding nor zero blocks follow, so a reader can
  // tell that the archive is cut.
  EXPECT_EQ(cut.size(), 512u + 3);
  EXPECT_FALSE(w2.WriteHeader(hdr(kTypeReg, "b")));
}

TEST(Tar, ReaderErrors) {
  // Layout used by the cuts below: header 0-511, data 512-1211, padding up to 1536, then two zero
  // blocks up to 2560.
  std::string t = tarOf({{hdr(kTypeReg, "a", 700), std::string(700, 'a')}});
  {  // cut inside the data
    // 800 - 512 leaves 288 of the 700 data bytes.
    Reader r(fromString(t.substr(0, 800)));
    ASSERT_TRUE(r.Next());
    char buf[1000];
    size_t total = 0;
    zum::Result<size_t> n;
    while ((n = r.Read(buf, sizeof buf)) && *n > 0) total += *n;
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, kErrUnexpectedEOF.message);
  }
  {  // bad checksum
    std::string bad = t;
    // Changes the first byte of the name but not the stored checksum, so the sum no longer
    // matches.
    bad[0] = 'b';
    Reader r(fromString(bad));
    auto h = r.Next();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, kErrHeader.message);
  }
  {  // end without the zero blocks is a clean end
    Reader r(fromString(t.substr(0, 1536)));
    ASSERT_TRUE(r.Next());
    auto end = r.Next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
  }
  // Hostile extended headers: a name with a NUL in it, a size no arithmetic can hold.
  for (std::string rec : {std::string("12 path=a\0b\n", 12), std::string("28 size=9223372036854775807\n")}) {
    // The leading number of a PAX record counts the whole record, itself and the newline included:
    // 8 + 19 + 1 = 28 for the size record. Both lengths are right, so the rejection comes from the
    // values.
    Reader r(fromString(tarOf({{hdr(kTypeXHeader, "PaxHeaders/a", static_cast<int64_t>(rec.size())), rec},
                               {hdr(kTypeReg, "a", 1), "z"}})));
    auto h = r.Next();
    ASSERT_FALSE(h) << rec;
    EXPECT_EQ(h.error().message, kErrHeader.message);
  }
  {  // cut inside a header
    Reader r(fromString(t.substr(0, 100)));
    auto h = r.Next();
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, kErrUnexpectedEOF.message);
  }
}

TEST(Tar, LegacyTypeNul) {
  // The old NUL type has no flag for folders; the trailing slash decides, and the reader reports
  // the modern types.
  auto got = readTar(tarOf({{hdr(kTypeRegA, "d/"), ""}, {hdr(kTypeRegA, "f", 1), "z"}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.type, kTypeDir);
  EXPECT_EQ(got[1].h.type, kTypeReg);
  EXPECT_EQ(got[1].data, "z");
}

TEST(Gzip, Errors) {
  auto empty = gunzip("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "EOF");
  auto notGz = gunzip("this is not gzip at all");
  ASSERT_FALSE(notGz);
  EXPECT_EQ(notGz.error().message, "gzip: invalid header");
  std::string z = gz(std::string(100000, 'q') + "tail");
  // The gzip trailer is 8 bytes, a CRC and a length, so this cut leaves all compressed data but
  // only 3 bytes of the trailer.
  auto cut = gunzip(z.substr(0, z.size() - 5));
  ASSERT_FALSE(cut);
  auto corrupt = z;
  corrupt[z.size() - 3] ^= 0x55;  // length in the trailer
  EXPECT_FALSE(gunzip(corrupt));
  // Reads of 7 bytes split even the 10-byte gzip header, and the second member starts in the
  // middle of a read.
  auto two = gunzip(gz("one ") + gz("two"), 7);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "one two");
}

// ---- against Python's tarfile and GNU tar ----

std::string run(const std::string& cmd) {
  // Only standard output is collected and the exit status is ignored; a command that fails shows
  // up as output that does not match.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool haveTools() {
#ifdef _WIN32
  return false;  // the reference tools live on the Linux side
#else
  return std::ifstream("/usr/bin/python3").good() && std::ifstream("/usr/bin/tar").good();
#endif
}

TEST(TarInterop, OurArchiveDecodesWithPythonAndTar) {
  if (!haveTools()) GTEST_SKIP() << "no reference tools on this target";
  sys::testing::ScratchDir tmp;
  std::string file = tmp.dir + "/a.tar.gz";
  ASSERT_TRUE(sys::WriteFileAtomic(file, gz(tarOf(sample()))));
  std::string py = run("/usr/bin/python3 -c '\n"
                       "import sys, tarfile, hashlib\n"
                       "with tarfile.open(sys.argv[1], \"r:gz\") as t:\n"
                       "  for m in t:\n"
                       "    d = t.extractfile(m).read() if m.isfile() else b\"\"\n"
                       "    print(m.name, m.type.decode(), m.size, oct(m.mode), m.mtime, hashlib.sha256(d).hexdigest()[:8])\n"
                       "' " + file);
  std::ostringstream want;
  for (auto& e : sample()) {
    std::string name = e.h.name;
    if (name.ends_with('/')) name.pop_back();  // tarfile drops a folder's slash
    // Mirrors the Python print field by field. The newline that cut prints after the 8 hash digits
    // also ends the line.
    want << name << " " << e.h.type << " " << e.h.size << " 0o" << std::oct << e.h.mode << std::dec << " "
         << e.h.mtime << " " << run("printf %s '" + e.data + "' | sha256sum | cut -c1-8");
  }
  EXPECT_EQ(py, want.str());

  std::string names = run("tar -tzf " + file);
  std::string wantNames;
  for (auto& e : sample()) wantNames += e.h.name + "\n";
  EXPECT_EQ(names, wantNames);
}

TEST(TarInterop, WeReadPythonAndTarArchives) {
  if (!haveTools()) GTEST_SKIP() << "no reference tools on this target";
  sys::testing::ScratchDir tmp;
  std::string d = tmp.dir;
  // The last part alone has 120 bytes, over the 100 of the name field, so no split at a slash
  // makes it fit ustar.
  std::string longName = std::string(120, 'n') + "/" + std::string(120, 'm');
  ASSERT_TRUE(sys::MakeDirs(d + "/src/" + std::string(120, 'n'), 0755));
  ASSERT_TRUE(sys::WriteFileAtomic(d + "/src/" + longName, "long"));
  ASSERT_TRUE(sys::WriteFileAtomic(d + "/src/名字.txt", "cn"));
  for (auto fmt : {"PAX_FORMAT", "GNU_FORMAT", "USTAR_FORMAT"}) {
    SCOPED_TRACE(fmt);
    std::string out = d + "/py.tar.gz";
    run(std::string("/usr/bin/python3 -c 'import sys, tarfile\n"
                    "with tarfile.open(sys.argv[1], \"w:gz\", format=tarfile.") +
        fmt + ") as t: t.add(sys.argv[2], arcname=\"x\", recursive=True)' " + out + " " + d + "/src 2>/dev/null");
    auto data = sys::ReadFile(out);
    ASSERT_TRUE(data);
    if (std::string(fmt) == "USTAR_FORMAT") {  // cannot hold these names: tarfile refuses
      continue;
    }
    auto es = readTar(*gunzip(*data));
    std::map<std::string, std::string> files;
    for (auto& e : es)
      if (e.h.type == kTypeReg) files[e.h.name] = e.data;
    EXPECT_EQ(files["x/" + longName], "long");
    EXPECT_EQ(files["x/名字.txt"], "cn");
  }
  // Archiving "." gives names that start with "./", and writing to the parent folder keeps the
  // archives out of their own input.
  run("cd " + d + "/src && tar --format=gnu -czf ../gnu.tar.gz . && tar --format=posix -czf ../posix.tar.gz .");
  for (auto f : {"/gnu.tar.gz", "/posix.tar.gz"}) {
    SCOPED_TRACE(f);
    auto es = readTar(*gunzip(*sys::ReadFile(d + f)));
    std::map<std::string, std::string> files;
    for (auto& e : es)
      if (e.h.type == kTypeReg) files[e.h.name] = e.data;
    EXPECT_EQ(files["./" + longName], "long");
    EXPECT_EQ(files["./名字.txt"], "cn");
  }
}

}  // namespace
}  // namespace tarball
