/*
 * Builds the logger before parsing, then takes one of three ways out: the parser's own exit code,
 * the printed source list, or a session that gets the caller's functions and returns its code.
 */
#include "glimcast/src/lib/program.h"

#include <spdlog/logger.h>

#include "glimcast/src/lib/logging.h"
#include "glimcast/src/lib/sources.h"

namespace glimcast {

int RunProgram(const ProgramEnv& p) {
  std::shared_ptr<spdlog::logger> log = MakeLogger(p.env, p.err);
  ParseResult parsed = ParseArgs(p.argv, p.env);
  if (auto* done = std::get_if<ParseExit>(&parsed)) {
    if (!done->out.empty()) p.out(done->out);
    if (!done->err.empty()) p.err(done->err);
    return done->code;
  }
  const Args& args = std::get<Args>(parsed);
  if (args.list_sources) {
    p.out(ListSourcesJson(p.capturers, *log) + "\n");
    return 0;
  }
  // SessionEnv::now is left alone, so the session runs on its steady-clock default.
  SessionEnv session;
  session.env = p.env;
  session.client = p.client;
  session.capturers = p.capturers;
  session.log = log;
  session.err = p.err;
  session.exit = p.exit;
  session.timing = p.timing;
  return RunSession(args, session);
}

}  // namespace glimcast
