/*
 * Runs the search tool as a child process: StartSearchProcess launches it, and ToolProcess passes
 * Read, Kill and Wait on to it while a second thread empties standard error.
 */
#include "pkg/fsserver/searchproc.h"

#include <thread>

#include "pkg/sys/process.h"

namespace fsserver {

namespace {

class ToolProcess : public SearchProcess {
 public:
  explicit ToolProcess(std::unique_ptr<sys::Process> p) : p_(std::move(p)) {
    // Standard error is not wanted, but a full pipe would stall the tool.
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = p_->Stderr().Read(buf, sizeof buf);
        if (!n || *n == 0) return;
      }
    });
  }
  ~ToolProcess() override {
    Kill();
    p_->Stderr().Cancel();
    // The thread uses p_, so it has to end before the members are destroyed; destroying a
    // std::thread that is still joinable would also terminate the program.
    drain_.join();
  }
  zum::Result<size_t> Read(char* buf, size_t n) override { return p_->Stdout().Read(buf, n); }
  void Kill() override {
    (void)p_->Kill();
    // Cancelling standard output as well means a reader does not depend on the child's exit alone.
    p_->Stdout().Cancel();
  }
  zum::Result<int64_t> Wait() override { return p_->Wait(); }

 private:
  std::unique_ptr<sys::Process> p_;
  std::thread drain_;
};

}  // namespace

zum::Result<std::unique_ptr<SearchProcess>> StartSearchProcess(const std::vector<std::string>& argv, const std::string& cwd) {
  sys::ProcessSpec spec;
  spec.argv = argv;
  spec.cwd = cwd;
  auto p = sys::Process::Start(spec);
  if (!p) return std::unexpected(p.error());
  return std::unique_ptr<SearchProcess>(std::make_unique<ToolProcess>(std::move(*p)));
}

}  // namespace fsserver
