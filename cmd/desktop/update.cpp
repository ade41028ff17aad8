/*
 * Takes the desktop program from a release manifest to a started installer. fetchDesktopManifest
 * tries the addresses of desktopManifestURLs in order and decodes the first good reply.
 * downloadVerified turns the package address into a full one and streams the body through a
 * PackageSink, which writes and hashes in the same pass, so that the digest is known once the last
 * chunk is in. dispatchWindowsUpdate comes last and needs the path that the download answered. The
 * functions share no mutable state: network, temporary folder, environment and process start are
 * passed in as callables.
 */
#include "cmd/desktop/update.h"

#include <fmt/format.h>

#include <sstream>

#include "cmd/desktop/texts.h"
#include "pkg/base/text.h"
#include "pkg/sys/fileio.h"
#include "pkg/sys/fileops.h"
#include "pkg/sys/fs.h"
#include "pkg/sys/path.h"
#include "pkg/sys/random.h"
#include "pkg/sys/sha256.h"

#ifndef ZUM_DOWNLOAD_HOST
#define ZUM_DOWNLOAD_HOST "download.corvane.example"
#endif

namespace desktop {

namespace {

constexpr int kMaxRedirects = 10;
// A manifest address that is neither https nor loopback http, itself or as a redirect.
const zum::Error kErrManifestScheme{"", "desktop.manifest-scheme"};

// The leading decimal digits of s as a number; 0 when there are none.
long long leadingNumber(std::string_view s) {
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    // Tested before the multiplication, so n ends at 10 * 2^40 + 9 at most, about 1.1e13. Fourteen
    // nines stop after the thirteenth digit and read as 9999999999999.
    if (n > (1LL << 40)) break;  // absurd lengths read as a large number, never overflow
    n = n * 10 + (c - '0');
  }
  return n;
}

// Used for the first address and, as checkRedirect, for redirect targets. The error's kind is what
// lets fetchManifestAt tell this refusal from a network failure.
zum::Status manifestAddressAllowed(const std::string& url) {
  auto p = sys::ParseHttpURL(url);
  if (p && (p->scheme == "https" || sys::IsLoopbackHost(p->host))) return {};
  return zum::Fail(texts::kManifestNotHttps + url, kErrManifestScheme.kind);
}

// An absent key and a null both give "". Another type throws, so calls belong inside
// DecodeManifest's try block, which turns the exception into a failure text.
std::string stringField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
  return it->get<std::string>();
}

// A package folder that is ours alone: a fresh random name.
zum::Result<std::string> makeUpdateDir(const std::string& tempDir) {
  auto suffix = sys::RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  std::string dir = sys::path::Join(tempDir, "corvane-update-" + *suffix);
  // Goes on only when Lstat reports that nothing is there. An existing entry, even a dangling
  // link, and an unreadable one both end the attempt.
  if (auto st = sys::Lstat(dir); st || !sys::IsNotExist(st.error())) return zum::Fail("mkdir " + dir + ": file exists");
  if (auto st = sys::MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

// The package file and its hash, fed by the download as it arrives.
struct PackageSink {
  // The final name. Until the download is complete the bytes lie in a ".part-" file in the same
  // folder, so the rename stays within one folder.
  std::string path;
  std::optional<sys::FileWriter> file;
  sys::Sha256 hash;
  bool started = false;               // a byte of the body arrived
  std::optional<std::string> failed;  // the answer when the file itself failed

  // Does nothing once the file exists. take calls it for each chunk, and downloadAt once more at
  // the end, so that an empty body also has a file to close and rename.
  zum::Status open() {
    if (file) return {};
    auto dir = sys::path::Dir(path);
    auto w = sys::FileWriter::CreateTemp(dir, ".part-", 0600);
    if (!w) {
      failed = w.error().message;
      return std::unexpected(w.error());
    }
    file.emplace(std::move(*w));
    return {};
  }
  zum::Status take(std::string_view chunk) {
    started = true;
    if (auto st = open(); !st) return st;
    // Hashing before writing does no harm: if the write fails, the download is given up and the
    // digest is not asked for.
    hash.Update(chunk);
    if (auto st = file->Write(chunk); !st) {
      failed = texts::kDownloadCut + st.error().message;
      return st;
    }
    return {};
  }
};

}  // namespace

nlohmann::ordered_json UpdateInfoJSON(const UpdateInfo& u) {
  return {{"current", u.Current}, {"latest", u.Latest}, {"has_new", u.HasNew}, {"error", u.Error}};
}

Ver3 parseVer3(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  long long parts[3] = {0, 0, 0};
  // "2.5.0-rc1.7" gives "2", "5" and "0-rc1", read as 2, 5 and 0; the loop ends there and "7" is
  // not looked at. Without a dot, substr takes all that is left.
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    size_t dot = v.find('.');
    parts[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return Ver3{parts[0], parts[1], parts[2]};
}

bool verLess(std::string_view a, std::string_view b) { return parseVer3(a) < parseVer3(b); }

zum::Result<DesktopManifest> DecodeManifest(std::string_view body) {
  try {
    // A stream read stops after the first value: what follows it does not count.
    std::istringstream in{std::string(body)};
    nlohmann::json j;
    in >> j;
    if (!j.is_object()) return zum::Fail(texts::kManifestDecode + std::string("not a JSON object"));
    DesktopManifest m;
    m.stable = stringField(j, "stable");
    m.min = stringField(j, "min");
    // A null counts as absent here and for "windows", and leaves m.windows unset. A "windows"
    // object without its fields does set it, with empty texts.
    if (auto p = j.find("packages"); p != j.end() && !p->is_null()) {
      if (!p->is_object()) return zum::Fail(texts::kManifestDecode + std::string("\"packages\" is not an object"));
      if (auto w = p->find("windows"); w != p->end() && !w->is_null()) {
        if (!w->is_object()) return zum::Fail(texts::kManifestDecode + std::string("\"windows\" is not an object"));
        m.windows = DesktopPkg{stringField(*w, "url"), stringField(*w, "sha256")};
      }
    }
    return m;
  } catch (const std::exception& e) {
    return zum::Fail(texts::kManifestDecode + std::string(e.what()));
  }
}

std::string_view DownloadHost() { return ZUM_DOWNLOAD_HOST; }

zum::Result<std::string> staticHost(std::string_view host) {
  std::string_view h = host;
  if (h.ends_with('/')) h.remove_suffix(1);
  if (h.starts_with("https://")) h.remove_prefix(8);
  if (h.starts_with("http://")) h.remove_prefix(7);
  if (h.empty() || h.find_first_of("/?#") != std::string_view::npos)
    return zum::Fail(fmt::format(fmt::runtime(texts::kBadPlatformAddress), text::Quote(host)));
  return std::string(h);
}

std::vector<std::string> desktopManifestURLs(const EnvLookup& env, std::string_view host) {
  std::string fixed(text::Trim(env("ZUM_DESKTOP_MANIFEST")));
  // A non-blank override is the sole address, with no fallback to the built-in one.
  if (!fixed.empty()) return {fixed};
  std::vector<std::string> urls{"https://" + std::string(DownloadHost()) + "/corvane/zum-desktop/manifest.json"};
  // A host that staticHost refuses costs just this second address; the built-in one is still
  // tried.
  if (auto sh = staticHost(host)) urls.push_back("https://static." + *sh + "/releases/local/desktop/manifest.json");
  return urls;
}

std::string resolvePkgURL(std::string_view host, std::string_view url) {
  if (url.starts_with('/')) {
    // With an unusable host the path is returned unchanged, and the request made with it has to
    // report the failure.
    if (auto sh = staticHost(host)) return "https://static." + *sh + std::string(url);
  }
  return std::string(url);
}

std::string pkgFileName(std::string_view url) {
  auto p = sys::ParseHttpURL(url);
  if (!p) return "update.exe";
  std::string_view path = p->target;
  // The query is cut off before the search for the dot, so that "a.msi?v=1.zip" counts as ".msi".
  path = path.substr(0, path.find('?'));
  size_t dot = path.rfind('.');
  // A separator after the last dot means the dot belongs to a folder: "/v1.zip/setup" has no
  // extension.
  if (dot == std::string_view::npos || path.find_first_of("/\\", dot) != std::string_view::npos) return "update.exe";
  std::string ext = text::ToLowerASCII(path.substr(dot));
  for (const char* known : {".msi", ".pkg", ".zip", ".dmg", ".exe"})
    if (ext == known) return "update" + ext;
  return "update.exe";
}

zum::Result<DesktopManifest> fetchManifestAt(const UpdateDeps& deps, const std::string& url) {
  if (auto st = manifestAddressAllowed(url); !st) return std::unexpected(st.error());
  sys::HttpRequest req;
  req.url = url;
  req.timeout = deps.manifestTimeout;
  // 1 MiB. A longer manifest ends as a decoding failure, because its JSON is incomplete.
  req.maxReply = 1 << 20;
  req.noProxy = true;
  req.maxRedirects = kMaxRedirects;
  req.checkRedirect = manifestAddressAllowed;
  auto res = deps.http(req);
  if (!res) {
    // Passed on unchanged: the text already names the refused address, which may be a redirect's
    // target, and needs no "fetch failed" in front.
    if (res.error().kind == kErrManifestScheme.kind) return std::unexpected(res.error());
    return zum::Fail(texts::kManifestFetchFailed + res.error().message);
  }
  if (res->status != 200) return zum::Fail(fmt::format(fmt::runtime(texts::kManifestStatus), res->status));
  return DecodeManifest(res->body);
}

zum::Result<DesktopManifest> fetchFirstManifest(const std::vector<std::string>& urls, const ManifestFetch& fetch) {
  // Without this check the loop would not run and last would be returned as it was constructed,
  // with no failure text.
  if (urls.empty()) return zum::Fail(texts::kNoManifestURL);
  zum::Result<DesktopManifest> last;
  for (const auto& u : urls) {
    last = fetch(u);
    if (last) return last;
  }
  return last;
}

zum::Result<DesktopManifest> fetchDesktopManifest(const UpdateDeps& deps, const EnvLookup& env, std::string_view host) {
  return fetchFirstManifest(desktopManifestURLs(env, host),
                            [&deps](const std::string& url) { return fetchManifestAt(deps, url); });
}

zum::Result<std::string> downloadAt(const UpdateDeps& deps, const std::string& url, const std::string& sha256) {
  auto dir = makeUpdateDir(deps.tempDir());
  if (!dir) return std::unexpected(dir.error());
  PackageSink sink;
  sink.path = sys::path::Join(*dir, pkgFileName(url));

  sys::HttpRequest req;
  req.url = url;
  req.timeout = deps.downloadTimeout;
  req.noProxy = true;
  req.maxRedirects = kMaxRedirects;
  req.sink = [&sink](std::string_view chunk) { return sink.take(chunk); };
  auto res = deps.http(req);
  if (!res) {
    // The order matters. An error from the sink also ends the request, so the file's own failure
    // is reported first; otherwise a full disk would read as a network fault.
    if (sink.failed) return zum::Fail(*sink.failed);
    // A reply that broke off before its first body byte leaves started false, so the error kind is
    // checked as well. A refused connection meets neither test and reads as a failed download.
    const bool cut = sink.started || zum::Is(res.error(), sys::kErrReplyCut);
    return zum::Fail((cut ? texts::kDownloadCut : texts::kDownloadFailed) + res.error().message);
  }
  // The sink is not told the status, so the body of an error reply may already be in the file.
  if (res->status != 200) {
    // An error page is no part of the package.
    if (sink.file) {
      (void)sink.file->Close();
      (void)sys::Remove(sink.file->Path());
    }
    return zum::Fail(fmt::format(fmt::runtime(texts::kDownloadStatus), res->status));
  }
  if (auto st = sink.open(); !st) return std::unexpected(st.error());
  // Closed before the rename, so that an error on closing is seen while the file still has its
  // temporary name.
  if (auto st = sink.file->Close(); !st) return std::unexpected(st.error());
  if (auto st = sys::Rename(sink.file->Path(), sink.path, true); !st) return std::unexpected(st.error());

  // The path is answered only past this comparison. The expected digest is lowered to match
  // FinalHex; an empty one matches nothing.
  if (sink.hash.FinalHex() != text::ToLowerASCII(sha256)) {
    (void)sys::Remove(sink.path);
    (void)sys::Remove(*dir);
    return zum::Fail(texts::kChecksumMismatch);
  }
  return sink.path;
}

zum::Result<std::string> downloadVerified(const UpdateDeps& deps, const std::string& url, const std::string& sha256,
                                          std::string_view host) {
  return downloadAt(deps, resolvePkgURL(host, url), sha256);
}

bool IsWindowsProgram(const std::string& path) {
  auto f = sys::FileReader::Open(path);
  if (!f) return false;
  unsigned char head[64];
  auto n = f->ReadAt(reinterpret_cast<char*>(head), sizeof head, 0);
  // Fewer than 64 bytes are refused, so the four offset bytes at 0x3C to 0x3F are filled when they
  // are read below.
  if (!n || *n < sizeof head || head[0] != 'M' || head[1] != 'Z') return false;
  // Little-endian: 80 00 00 00 is offset 128. The top byte is widened first, because shifting 0x80
  // or more by 24 in an int would reach the sign bit.
  const int64_t pe = head[0x3C] | head[0x3D] << 8 | head[0x3E] << 16 | int64_t(head[0x3F]) << 24;
  char sig[4];
  auto m = f->ReadAt(sig, sizeof sig, pe);
  // The length is given because the literal holds NULs and would otherwise end after "PE". An
  // offset past the end of the file gives a short read and so false.
  return m && *m == sizeof sig && std::string_view(sig, 4) == std::string_view("PE\0\0", 4);
}

// Three pings, about a second apart, make a pause of some two seconds in which the program can
// exit. The empty "" is start's window title; without it the quoted file name would be taken for
// the title. The script deletes itself last, since cmd reads a batch file while running it.
std::string UpdaterScript() {
  return "@echo off\r\n"
         "ping -n 3 127.0.0.1 >nul\r\n"
         "start \"\" \"update.exe\" /S\r\n"
         "del /f /q \"update.exe\"\r\n"
         "del /f /q \"updater.bat\"\r\n";
}

zum::Status dispatchWindowsUpdate(const std::string& pkgPath, const std::string& shell, const DetachedStart& start) {
  const std::string dir = sys::path::Dir(pkgPath);
  // The script starts "update.exe" by that fixed name, so a package that pkgFileName called
  // "update.msi" or "update.zip" is refused before anything is written.
  if (sys::path::Base(pkgPath) != "update.exe") return zum::Fail(texts::kDispatchFailed + ("not update.exe: " + pkgPath));
  if (auto st = sys::WriteFileAtomic(sys::path::Join(dir, "updater.bat"), UpdaterScript(), 0644); !st)
    return zum::Fail(texts::kDispatchFailed + st.error().message);
  // The script is named without a folder, so dir as working folder is what makes both it and the
  // package found. Success means that the shell was started, not that the installer ran.
  if (auto st = start({shell, "/c", "updater.bat"}, dir); !st) return zum::Fail(texts::kDispatchFailed + st.error().message);
  return {};
}

}  // namespace desktop
