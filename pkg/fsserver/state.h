#pragma once
// What the service keeps between requests: upload sessions and checksums. The program makes
// one State and hands it to every handler; each test makes its own.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "pkg/fsserver/fsserver.h"
#include "pkg/sys/sha256.h"

namespace fsserver {

using UploadClock = std::chrono::steady_clock;

struct UploadSession {
  // Fixed at "/put/init".
  std::string id, owner, abs, layout;
  int64_t size = 0;
  std::string digest;

  // One request of the session at a time holds io while it reads a body, writes, hashes or
  // unpacks; the fields below are its.
  std::mutex io;
  std::string tmp;  // "" once renamed into place
  bool mirror = false;
  int64_t chunk = 0;
  int64_t received = 0;
  int64_t chunks = 0;
  int64_t resumedFrom = 0;
  bool dropped = false;  // ended by the request that held io before
  // SHA-256 of the first `hashed` bytes of tmp, fed as the chunks arrive in order; null when
  // unknown, and then the commit reads the file again.
  std::unique_ptr<sys::Sha256> hash;
  int64_t hashed = 0;

  // The store's lock guards these; the sweep leaves a session with users alone.
  UploadClock::time_point lastActive;
  int users = 0;  // requests holding or waiting for io
};

// Upload sessions by id. Its lock is held only to find, add and remove sessions, never for
// a session's input or output, so a stalled body holds up nothing but its own session.
class UploadStore {
 public:
  // A session taken by one request: io held, released at the end of the lease.
  class Lease {
   public:
    Lease(UploadStore& store, std::shared_ptr<UploadSession> s) : store_(&store), s_(std::move(s)), lk_(s_->io) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    UploadSession* operator->() const { return s_.get(); }
    UploadSession& operator*() const { return *s_; }
    // The session was used successfully now.
    void Touch();
    // Ends the session and removes its temporary file, if any.
    void Drop();

   private:
    UploadStore* store_;
    std::shared_ptr<UploadSession> s_;
    std::unique_lock<std::mutex> lk_;
  };

  // Ends every session that nobody uses and that was idle for longer than idle.
  void Sweep(UploadClock::time_point now, std::chrono::nanoseconds idle);
  // The session id of owner, once the requests before on it are done; nullopt when there is
  // none or one of them ended it.
  std::optional<Lease> Take(const std::string& id, const std::string& owner);
  // The session that a "/put/init" with these values resumes, taken as above.
  std::optional<Lease> TakeMatching(const UploadSession& want);
  // Adds s (in use by nobody) unless a session matching it was added meanwhile.
  bool Add(std::shared_ptr<UploadSession> s);

 private:
  static bool matches(const UploadSession& a, const UploadSession& b);
  std::optional<Lease> take(std::shared_ptr<UploadSession> s);
  // With mu_ held.
  std::shared_ptr<UploadSession> findMatchingLocked(const UploadSession& want);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UploadSession>> sessions_;
};

// "/sha" results by absolute path, valid while modification time and size stay.
class ShaCache {
 public:
  std::optional<std::string> Find(const std::string& abs, int64_t mtime_ns, int64_t size);
  void Store(const std::string& abs, int64_t mtime_ns, int64_t size, std::string sum);

 private:
  struct Entry {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    std::string sum;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

class State {
 public:
  UploadStore uploads;
  ShaCache sha;
};

}  // namespace fsserver
