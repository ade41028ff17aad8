// The file-system service's archives, checksums and uploads, end to end through a tunnel file
// stream, each as a ratio to the local tool that does the same job, on the same data:
//   "/get" of a folder of mixed files      against  tar -cf - dir | gzip -6
//   "/sha" of one file                     against  sha256sum
//   an upload in 8 MiB chunks ("/put/init", "/put/chunk", "/put/commit")  against a local copy
// A ratio below 1 means we are faster.
// Usage: fsserver2_bench [MiB] [get|sha|upload]...
//   MiB: the size of the folder, of the file and of the upload (default 1024); naming
//   measurements runs only those.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/farside.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/sha256.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr int64_t kChunk = 8 * kMiB;
constexpr int64_t kFileLimit = 512 * kMiB;  // the largest upload of one file

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs f exactly once, unlike bench::best, so whatever f assigns through its captures (a reply, a
// checksum) comes from the very run that was timed.
template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return seconds(Clock::now() - t0);
}

// Makes s one literal word for the shell. Nothing is special between single quotes except the
// quote itself, so each one closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Returns what the command wrote to stdout. A command that ends with a non-zero status stops the
// whole benchmark, since a time or count taken from it would mean nothing. For a pipeline the
// shell reports the status of its last command.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) {
    std::fprintf(stderr, "bench: %s failed\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Takes eight bytes from each draw and, for the tail, one byte per draw: 20 bytes cost two draws
// and then four. The test is written i + 8 <= size because size - 8 would wrap around for a buffer
// shorter than eight bytes.
void fillRandom(std::string& buf, std::mt19937_64& rng) {
  size_t i = 0;
  for (; i + 8 <= buf.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(buf.data() + i, &v, 8);
  }
  for (; i < buf.size(); i++) buf[i] = static_cast<char>(rng());
}

// Refills the block before each write, so the file holds no repeated blocks for a compressor to
// find. The block only ever shrinks: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of 0 still
// creates an empty file.
void writeRandomFile(const fs::path& p, size_t size, std::mt19937_64& rng) {
  std::ofstream out(p, std::ios::binary);
  std::string block(std::min(size, kMiB), '\0');
  for (size_t left = size; left > 0;) {
    size_t k = std::min(left, block.size());
    block.resize(k);
    fillRandom(block, rng);
    out.write(block.data(), static_cast<std::streamsize>(k));
    left -= k;
  }
}

// Words drawn at random into a text far larger than deflate's window, so that slices of it
// compress like real text and not like repeats.
std::string makeCorpus(std::mt19937_64& rng) {
  static const char* kWords[] = {"the",    "file",   "stream", "tunnel", "share",  "folder", "return", "value",
                                 "error",  "string", "const",  "int",    "for",    "while",  "if",     "else",
                                 "struct", "class",  "void",   "size_t", "buffer", "read",   "write",  "close",
                                 "open",   "path",   "name",   "data",   "result", "status", "config", "user",
                                 "{",      "}",      "(",      ");",     "=",      "+=",     "//",     "0",
                                 "1",      "42",     "1024",   "true",   "false",  "null",   "std::",  "auto"};
  constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
  std::string s;
  // The last round starts below 8 MiB and adds at most a short word, a newline and six spaces, so
  // the 64 spare bytes keep the string from being reallocated.
  s.reserve(8 * kMiB + 64);
  size_t col = 0;
  while (s.size() < 8 * kMiB) {
    const char* w = kWords[rng() % kCount];
    s += w;
    col += std::strlen(w) + 1;
    // The limit is drawn anew after each word, between 60 and 89, so line lengths vary; a line of
    // 90 columns or more is certain to break. The indentation is not counted in col.
    if (col > 60 + rng() % 30) {
      s += '\n';
      for (int i = static_cast<int>(rng() % 4); i > 0; i--) s += "  ";
      col = 0;
    } else {
      s += ' ';
    }
  }
  return s;
}

struct Tree {
  int64_t bytes = 0;
  // The root folder is left out, so the count matches an archive listing that has no entry for the
  // root.
  int64_t entries = 0;  // files and folders
};

// A folder of mixed files: a fifth in many small text files (1-16 KiB, a hundred per
// folder), three tenths in medium files (256 KiB - 2 MiB, half text, half random), half in
// four large random files.
Tree makeTree(const fs::path& root, size_t size) {
  // The fixed seed gives the same names, sizes and contents for a given size on each run, which
  // keeps results comparable.
  std::mt19937_64 rng(7);
  std::string corpus = makeCorpus(rng);
  Tree t;
  // The slice must be shorter than the corpus, or the modulus would be zero or wrap. The longest
  // one asked for is just under 2 MiB, out of 8. The view points into corpus and is written out
  // before makeTree returns.
  auto textSlice = [&](size_t n) {
    size_t at = rng() % (corpus.size() - n);
    return std::string_view(corpus).substr(at, n);
  };
  fs::create_directories(root);
  // The large share takes what the divisions round off, so the three add up to size exactly. For
  // 1024 MiB they are 214748364, 322122547 and 536870913 bytes.
  size_t small = size / 5, medium = size * 3 / 10, large = size - small - medium;
  int64_t i = 0;
  for (size_t done = 0; done < small; i++) {
    fs::path dir = root / "src" / fmt::format("d{:03}", i / 100);
    // File 250 lands in d002. The folder is created, and counted, when its first file comes up, at
    // each multiple of 100.
    if (i % 100 == 0) {
      fs::create_directories(dir);
      t.entries++;
    }
    // The last file is cut to what is left, so the total comes out exact; it may be shorter than 1
    // KiB.
    size_t n = std::min<size_t>(1024 + rng() % (15 * 1024), small - done);
    writeFile(dir / fmt::format("f{}.txt", i), textSlice(n));
    done += n;
    t.entries++;
  }
  fs::create_directories(root / "media");
  t.entries += 2;  // "src" and "media"
  std::string buf;
  i = 0;
  for (size_t done = 0; done < medium; i++) {
    size_t n = std::min<size_t>(256 * 1024 + rng() % (1792 * 1024), medium - done);
    fs::path p = root / "media" / fmt::format("m{}.{}", i, i % 2 ? "bin" : "log");
    if (i % 2) {
      writeRandomFile(p, n, rng);
    } else {
      writeFile(p, textSlice(n));
    }
    done += n;
    t.entries++;
  }
  for (int k = 0; k < 4; k++) {
    // The fourth file takes the remainder of the division by four: 536870913 bytes give three
    // files of 134217728 and one of 134217729.
    size_t n = k < 3 ? large / 4 : large - 3 * (large / 4);
    writeRandomFile(root / fmt::format("large{}.bin", k), n, rng);
    t.entries++;
  }
  t.bytes = static_cast<int64_t>(size);
  return t;
}

// Both rates are worked out from the same uncompressed size. With 1024 MiB, 4 s against 8 s prints
// 256 and 128 MiB/s and a ratio of 0.50.
void line(const char* what, double ours, double ref, const char* refName, size_t bytes) {
  double mib = static_cast<double>(bytes) / kMiB;
  std::printf("%-8s %7.0f MiB: ours %7.2f s (%6.0f MiB/s), %-16s %7.2f s (%6.0f MiB/s): ratio %.2f\n", what, mib, ours,
              mib / ours, refName, ref, mib / ref, ours / ref);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  // The names start at the third element of argv, so the size has to be given before them. The min
  // keeps the range empty, and not reversed, when there are no arguments.
  std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
  auto want = [&](const char* name) { return only.empty() || std::find(only.begin(), only.end(), name) != only.end(); };
  size_t size = mib * kMiB;
  fs::path dir = fs::temp_directory_path() / ("zum-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  fs::path share = dir / "share";
  fs::create_directories(share / "up");
  bool ok = true;

  std::printf("fsserver2: %zu MiB each; ratio = our time / the reference's (below 1: we are faster)\n", mib);
  std::fflush(stdout);
  bench::FarSide far(bench::ShareDeps(share.string()));

  // "/get" of the folder.
  if (want("get")) {
    Tree tree = makeTree(share / "tree", size);
    std::string ref = (dir / "ref.tgz").string(), ours = (dir / "ours.tgz").string();
    double refTime = timed([&] {
      run("tar -cf - -C " + shellQuote((share / "tree").string()) + " . | gzip -6 > " + shellQuote(ref));
    });
    std::FILE* out = std::fopen(ours.c_str(), "wb");
    bench::FarSide::Reply r;
    // The sink runs on the reader thread of FarSide. That thread takes frames in order and Request
    // returns only after "proxy-end", so the time covers writing the archive and no write is
    // pending when out is closed.
    double ourTime = timed([&] {
      r = far.Request("GET", "/get?path=" + bench::QueryEscape((share / "tree").string()), {},
                      [out](std::string_view d) { std::fwrite(d.data(), 1, d.size(), out); });
    });
    std::fclose(out);
    line("/get", ourTime, refTime, "tar | gzip -6", size);
    // The system's gzip and tar read our archive back, so the entry count also shows that standard
    // tools accept it.
    int64_t listed = std::stoll(run("gzip -dc " + shellQuote(ours) + " | tar -tf - | wc -l"));
    std::printf("         archive: ours %.1f MiB, reference %.1f MiB; %lld entries of %lld%s\n",
                static_cast<double>(fs::file_size(ours)) / kMiB, static_cast<double>(fs::file_size(ref)) / kMiB,
                static_cast<long long>(listed), static_cast<long long>(tree.entries),
                r.status == 200 && listed == tree.entries ? "" : "  MISMATCH");
    ok = ok && r.status == 200 && listed == tree.entries;
    fs::remove(ref);
    fs::remove(ours);
    fs::remove_all(share / "tree");
  }

  // "/sha" of one file.
  fs::path file = share / "data.bin";
  // Both measurements read this one file, so it is made once, outside the timed parts, and stays
  // until the final cleanup.
  if (want("sha") || want("upload")) {
    std::mt19937_64 rng(11);
    writeRandomFile(file, size, rng);
  }
  if (want("sha")) {
    std::string refSum;
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept, to be
    // looked for anywhere in the reply.
    double refTime = timed([&] { refSum = run("sha256sum " + shellQuote(file.string())).substr(0, 64); });
    bench::FarSide::Reply r;
    double ourTime = timed([&] { r = far.Request("GET", "/sha?path=" + bench::QueryEscape(file.string())); });
    line("/sha", ourTime, refTime, "sha256sum", size);
    bool same = r.status == 200 && r.body.find(refSum) != std::string::npos;
    if (!same) std::printf("         digest MISMATCH: %s\n", r.body.c_str());
    ok = ok && same;
  }

  // An upload of the file in 8 MiB chunks, one session per 512 MiB (the limit of one file).
  if (want("upload")) {
    double refTime = timed([&] {
      std::ifstream in(file, std::ios::binary);
      std::ofstream out(dir / "copy.bin", std::ios::binary);
      std::string buf(kMiB, '\0');
      // The last read usually comes up short and sets the fail state, yet gcount still tells how
      // many bytes arrived. The read after it yields 0 and ends the loop.
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
        out.write(buf.data(), in.gcount());
    });
    fs::remove(dir / "copy.bin");
    struct Part {
      int64_t offset, size;
      std::string digest;
    };
    std::vector<Part> parts;
    if (auto f = sys::FileReader::Open(file.string())) {
      // 1300 MiB becomes parts of 512, 512 and 276 MiB. The digests are taken here, before the
      // clock starts, because "/put/init" wants them up front. There is no seek between parts:
      // each digest depends on the reader standing where the previous part ended.
      for (int64_t off = 0; off < static_cast<int64_t>(size); off += kFileLimit) {
        Part p{off, std::min<int64_t>(kFileLimit, static_cast<int64_t>(size) - off), {}};
        p.digest = sys::Sha256File(*f, p.size).value_or("");
        parts.push_back(std::move(p));
      }
    }
    std::ifstream in(file, std::ios::binary);
    int chunks = 0;
    bool upOK = true;
    double ourTime = timed([&] {
      for (size_t k = 0; k < parts.size(); k++) {
        auto& p = parts[k];
        std::string dst = (share / "up" / fmt::format("part{}.bin", k)).string();
        auto init = far.Request("POST", fmt::format("/put/init?path={}&size={}&digest={}", bench::QueryEscape(dst), p.size, p.digest));
        // With exceptions turned off, a body that is not JSON gives a discarded value, which fails
        // the is_object test below and is reported like a bad status.
        auto j = nlohmann::json::parse(init.body, nullptr, false);
        if (init.status != 200 || !j.is_object()) {
          std::printf("         init failed: %d %s\n", init.status, init.body.c_str());
          upOK = false;
          return;
        }
        std::string id = j["upload_id"].get<std::string>();
        in.seekg(p.offset);
        // Here off counts from the start of the part, not of the file, as each part is an upload
        // of its own. A full part takes 64 chunks.
        for (int64_t off = 0; off < p.size; off += kChunk) {
          int64_t left = std::min<int64_t>(kChunk, p.size - off);
          // Request calls this on its producer thread and joins that thread before returning, so
          // in and left are never used by two threads at once. A full chunk is 256 pieces of 32
          // KiB; then left is 0 and the empty piece ends the body.
          auto body = [&in, &left]() {
            std::string piece(static_cast<size_t>(std::min<int64_t>(left, 32768)), '\0');
            if (!piece.empty()) in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            left -= static_cast<int64_t>(piece.size());
            return piece;
          };
          auto r = far.Request("POST", fmt::format("/put/chunk?upload_id={}&offset={}", id, off), body);
          chunks++;
          if (r.status != 200) {
            std::printf("         chunk failed: %d %s\n", r.status, r.body.c_str());
            upOK = false;
            return;
          }
        }
        auto c = far.Request("POST", "/put/commit?upload_id=" + id);
        if (c.status != 200) {
          std::printf("         commit failed: %d %s\n", c.status, c.body.c_str());
          upOK = false;
          return;
        }
      }
    });
    line("upload", ourTime, refTime, "local copy", size);
    std::printf("         %d chunks of 8 MiB in %zu session(s); committed %s\n", chunks, parts.size(), upOK ? "and checked" : "FAILED");
    ok = ok && upOK;
  }

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing or changing the exit status,
  // which depends on the checks alone and not on the ratios.
  fs::remove_all(dir, ec);
  return ok ? 0 : 1;
}
