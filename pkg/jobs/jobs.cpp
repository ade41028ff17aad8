/*
 * Runs shell commands as background jobs and keeps the latest part of their output in memory.
 * Pool::Start enters a Job in the map and then starts its process, whose callbacks feed output
 * through consume, store and append and report the end through finish. The pool's mutex guards the
 * map and each job's mutex its changing state; where both are held, the pool's is taken first.
 * Stopped jobs stay readable until a later Start finds them past their TTL or Reap removes them.
 */
#include "pkg/jobs/jobs.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "pkg/jobs/texts.h"
#include "pkg/procenv/procenv.h"
#include "pkg/procenv/shellargv.h"
#include "pkg/shellenv/env.h"
#include "pkg/sys/process.h"
#include "pkg/sys/supervised.h"

namespace jobs {

namespace {

constexpr const char* kRunning = "running";
constexpr const char* kExited = "exited";
constexpr const char* kKilled = "killed";

constexpr size_t kReadBuffer = 64 * 1024;

using Clock = std::chrono::system_clock;

}  // namespace

// Start fills seq, opts and the first info before the job enters the map. After that, info, the
// log and its counters change only under mu.
struct Job {
  std::mutex mu;
  JobInfo info;
  int64_t seq = 0;
  bool started = false;
  std::deque<std::string> lines;
  int64_t bytes = 0;
  // Lines removed from the front so far, which is also the absolute number of the oldest kept
  // line. Logs relies on this.
  int64_t dropped = 0;
  Options opts;
  // Last, so that it goes first: its readers and its end write into the members above.
  std::unique_ptr<sys::Supervised> proc;

  void append(std::string line) {
    std::lock_guard lk(mu);
    bytes += static_cast<int64_t>(line.size()) + 1;
    lines.push_back(std::move(line));
    // Each line costs its length plus 1. With LogLines 3, a fourth line pushes out the first and
    // dropped becomes 1. A single line larger than LogBytes is itself dropped, leaving the log
    // empty.
    while (!lines.empty() && (static_cast<int64_t>(lines.size()) > opts.LogLines || bytes > opts.LogBytes)) {
      bytes -= static_cast<int64_t>(lines.front().size()) + 1;
      lines.pop_front();
      ++dropped;
    }
    info.UpdatedAt = Clock::now();
  }

  // Only the first end counts, so a killed job stays killed.
  void finish(const char* state, int64_t code) {
    std::lock_guard lk(mu);
    if (info.State != kRunning) return;
    info.State = state;
    info.ExitCode = code;
    info.UpdatedAt = Clock::now();
  }

  // An empty line is not logged unless it was cut, so blank output lines take no offset.
  void store(std::string& line, bool cut) {
    if (cut) {
      std::string kept(text::CutUTF8(line, kMaxLineBytes));
      append(kept + texts::kLineCut);
    } else if (!line.empty()) {
      append(std::move(line));
    }
    // The line may have been moved from, so it is cleared before the caller fills it again.
    line.clear();
  }

  // One output stream, line by line, into the log.
  void consume(sys::Pipe& pipe) {
    std::vector<char> buf(kReadBuffer);
    std::string line;
    bool cut = false;
    // A few bytes past the limit tell a cut line from a full one and keep the last
    // character whole.
    const size_t keep = kMaxLineBytes + 8;
    for (;;) {
      auto n = pipe.Read(buf.data(), buf.size());
      if (!n) {
        // The unfinished line goes in before the error note, so the log keeps the order of events.
        if (!line.empty() || cut) store(line, cut);
        append(fmt::format(texts::kReadError, n.error().message));
        return;
      }
      if (*n == 0) break;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        size_t lf = chunk.find('\n');
        std::string_view part = chunk.substr(0, lf);
        // Bytes past keep are thrown away until the next line feed, so output without line breaks
        // cannot grow the buffer.
        if (line.size() < keep) line.append(part.substr(0, keep - line.size()));
        if (line.size() >= keep) cut = true;
        // The rest of this line comes with a later read, so line and cut carry over.
        if (lf == std::string_view::npos) break;
        chunk.remove_prefix(lf + 1);
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        // Tested after the carriage return is gone: a line of exactly kMaxLineBytes ending in
        // "\r\n" is full, not cut.
        if (line.size() > kMaxLineBytes) cut = true;
        store(line, cut);
        cut = false;
      }
    }
    // The last line may end without a line feed and still has to be stored.
    if (line.size() > kMaxLineBytes) cut = true;
    if (!line.empty() || cut) store(line, cut);
  }
};

namespace {

// The readers and the end write into the job, which owns the process: they end before it goes.
zum::Result<std::unique_ptr<sys::Supervised>> startProcess(Job& job) {
  auto spec = ShellSpec(job.info.Command, job.info.Cwd);
  spec.trackTree = true;  // job-kill ends everything the job started
  sys::SupervisedOptions opts;
  // Each call of consume has its own buffer and partial line, so the two streams meet only in
  // append and mix by whole lines.
  opts.read_out = [&job](sys::Pipe& p) { job.consume(p); };
  opts.read_err = [&job](sys::Pipe& p) { job.consume(p); };
  // The job runs until its output is closed as well.
  opts.on_end = [&job](const zum::Result<int64_t>& code) { job.finish(kExited, code ? *code : -1); };
  return sys::Supervised::Start(spec, std::move(opts));
}

}  // namespace

sys::ProcessSpec ShellSpec(std::string_view command, std::string_view cwd) {
  auto shell = procenv::ShellArgv(command);
  sys::ProcessSpec spec;
  spec.argv = std::move(shell.argv);
  spec.verbatimArgs = shell.verbatim;
  spec.cwd = procenv::ExpandHome(cwd);
  spec.env = shellenv::Env();
  return spec;
}

nlohmann::ordered_json ToJSON(const JobInfo& info) {
  nlohmann::ordered_json j;
  j["job_id"] = info.JobID;
  j["command"] = info.Command;
  if (!info.Cwd.empty()) j["cwd"] = info.Cwd;
  j["state"] = info.State;
  j["exit_code"] = info.ExitCode;
  j["started_at"] = text::FormatRFC3339Nano(info.StartedAt);
  j["updated_at"] = text::FormatRFC3339Nano(info.UpdatedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const LogPage& page) {
  nlohmann::ordered_json j;
  j["job_id"] = page.JobID;
  j["state"] = page.State;
  j["exit_code"] = page.ExitCode;
  j["started_at"] = text::FormatRFC3339Nano(page.StartedAt);
  j["updated_at"] = text::FormatRFC3339Nano(page.UpdatedAt);
  // Set before the loop so that an empty page gives [] and not null.
  j["lines"] = nlohmann::ordered_json::array();
  for (const auto& l : page.Lines) j["lines"].push_back(l);
  j["next_offset"] = page.NextOffset;
  j["truncated"] = page.Truncated;
  return j;
}

Pool::Pool(Options opts) : opts_(opts) {}
Pool::~Pool() = default;

Pool::Removed Pool::removeStopped(std::chrono::system_clock::time_point changedBefore) {
  Removed r;
  // The removed jobs are handed to the caller, so their last reference is not dropped under the
  // locks. Destroying a job ends its process and readers, and those need the job's mutex.
  auto& gone = r.jobs;
  std::lock_guard lk(mu_);
  std::erase_if(jobs_, [&](const auto& kv) {
    std::lock_guard jl(kv.second->mu);
    const bool stopped = kv.second->info.State != kRunning && kv.second->info.UpdatedAt < changedBefore;
    if (stopped) gone.push_back(kv.second);
    return stopped;
  });
  r.remaining = static_cast<int>(jobs_.size());
  return r;
}

void Pool::sweep() { removeStopped(Clock::now() - std::chrono::duration_cast<Clock::duration>(opts_.TTL)); }

// The shared pointer keeps the job alive for the caller even if it leaves the map meanwhile.
std::shared_ptr<Job> Pool::find(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

zum::Result<std::string> Pool::Start(std::string command, std::string cwd) {
  // Comes before the count, so that expired jobs do not take up places. Stopped jobs within their
  // TTL still count.
  sweep();
  auto job = std::make_shared<Job>();
  {
    std::lock_guard lk(mu_);
    if (static_cast<int64_t>(jobs_.size()) >= opts_.MaxJobs) return zum::Fail(fmt::format(texts::kFull, opts_.MaxJobs));
    ++seq_;
    const auto now = Clock::now();
    job->seq = seq_;
    job->opts = opts_;
    // The sequence number keeps ids apart within one second: job-1000-1, then job-1000-2.
    job->info.JobID = fmt::format("job-{}-{}", std::chrono::duration_cast<std::chrono::seconds>(
                                                   now.time_since_epoch()).count(), seq_);
    job->info.Command = std::move(command);
    job->info.Cwd = std::move(cwd);
    job->info.State = kRunning;
    job->info.StartedAt = job->info.UpdatedAt = now;
    // Entered under the same lock as the count, so parallel calls cannot exceed MaxJobs. Until the
    // process is up, others see the job with started false.
    jobs_[job->info.JobID] = job;
  }
  const std::string id = job->info.JobID;
  // No lock is held here, since output and even the end may arrive before this returns, and both
  // take the job's mutex.
  auto proc = startProcess(*job);
  if (!proc) {
    std::lock_guard lk(mu_);
    // A failed start gives its place back.
    jobs_.erase(id);
    return std::unexpected(proc.error());
  }
  std::lock_guard jl(job->mu);
  job->proc = std::move(*proc);
  job->started = true;
  return id;
}

zum::Result<LogPage> Pool::Logs(std::string_view id, int64_t offset) {
  auto job = find(id);
  if (!job) return zum::Fail(fmt::format(texts::kNoJob, id));
  std::lock_guard jl(job->mu);
  LogPage page;
  page.JobID = job->info.JobID;
  page.State = job->info.State;
  page.ExitCode = job->info.ExitCode;
  page.StartedAt = job->info.StartedAt;
  page.UpdatedAt = job->info.UpdatedAt;
  const int64_t kept = static_cast<int64_t>(job->lines.size());
  const int64_t from = std::clamp<int64_t>(std::max<int64_t>(offset, 0) - job->dropped, 0, kept);
  page.Lines.assign(job->lines.begin() + from, job->lines.end());
  page.NextOffset = kept + job->dropped;
  // Tells that the log has lost lines at some time, not that this page skipped some.
  page.Truncated = job->dropped > 0;
  return page;
}

std::vector<JobInfo> Pool::List() {
  std::vector<std::pair<int64_t, JobInfo>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, job] : jobs_) {
      std::lock_guard jl(job->mu);
      all.emplace_back(job->seq, job->info);
    }
  }
  // By seq and not by id, since as text job-5-10 sorts before job-5-9.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<JobInfo> out;
  for (auto& [seq, info] : all) out.push_back(std::move(info));
  return out;
}

zum::Status Pool::Kill(std::string_view id) {
  auto job = find(id);
  if (!job) return zum::Fail(fmt::format(texts::kNoJob, id));
  std::lock_guard jl(job->mu);
  // Until started is set, proc is still empty and must not be used.
  if (!job->started) return zum::Fail(fmt::format(texts::kNotStarted, id));
  if (job->info.State != kRunning) return zum::Ok();
  // The whole tree, so that nothing of the job runs on once it is reported killed.
  if (auto st = job->proc->Proc().KillTree(); !st) return st;
  // Set under the lock held since before the kill, so the process's own end, reported through
  // finish, finds the job already killed and leaves -9 in place. If the kill fails, the job stays
  // running.
  job->info.State = kKilled;
  job->info.ExitCode = -9;
  job->info.UpdatedAt = Clock::now();
  return zum::Ok();
}

std::pair<int, int> Pool::Reap() {
  // The latest possible time lets every stopped job pass the age test, whatever its TTL; running
  // ones stay and are counted as remaining.
  const auto removed = removeStopped(Clock::time_point::max());
  return {static_cast<int>(removed.jobs.size()), removed.remaining};
}

}  // namespace jobs
