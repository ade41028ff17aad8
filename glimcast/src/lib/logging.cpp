/*
 * Builds a logger that hands each formatted line to a caller-supplied write function and takes its
 * level from a variable looked up through the caller's env function.
 */
#include "glimcast/src/lib/logging.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <mutex>

#include "glimcast/src/lib/texts.h"
#include "pkg/base/text.h"

namespace glimcast {

namespace {

class WriteSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit WriteSink(WriteFn write) : write_(std::move(write)) {}

 protected:
  // base_sink holds its mutex during this call, so lines reach write_ one at a time, and write_
  // must not log to the same logger. The view it gets points into a local buffer and is valid only
  // until write_ returns.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    write_(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  WriteFn write_;
};

}  // namespace

std::shared_ptr<spdlog::logger> MakeLogger(const EnvFn& env, WriteFn write, const char* pattern) {
  auto sink = std::make_shared<WriteSink>(std::move(write));
  auto log = std::make_shared<spdlog::logger>(texts::kName, sink);
  log->set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern, spdlog::pattern_time_type::local, "\n"));
  // Set before the lookup so that an unset, empty or unknown value leaves this level, which still
  // lets the error at the end through.
  log->set_level(spdlog::level::err);
  const std::optional<std::string> wanted = env(texts::kLogVariable);
  if (!wanted || wanted->empty()) return log;
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 7> kLevels = {{
      {"trace", spdlog::level::trace},
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"critical", spdlog::level::critical},
      {"off", spdlog::level::off},
  }};
  const std::string name = text::ToLowerASCII(text::Trim(*wanted));
  for (const auto& [text, level] : kLevels) {
    if (name == text) {
      log->set_level(level);
      return log;
    }
  }
  // fmt::runtime skips the compile-time format check, so the placeholders in kBadLogLevel must fit
  // this single argument.
  log->error(fmt::runtime(texts::kBadLogLevel), text::Quote(*wanted));
  return log;
}

}  // namespace glimcast
