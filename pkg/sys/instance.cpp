/*
 * Turns a launch into one JSON text and back; a parse or type error comes back as a failed Result.
 */
#include "pkg/sys/instance.h"

#include <nlohmann/json.hpp>

namespace sys {

std::string EncodeLaunch(const SecondLaunch& l) {
  nlohmann::json j = {{"args", l.args}, {"cwd", l.cwd}};
  // The replace handler writes U+FFFD for invalid UTF-8, on which the default handler would make
  // dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

zum::Result<SecondLaunch> DecodeLaunch(std::string_view msg) {
  try {
    auto j = nlohmann::json::parse(msg);
    SecondLaunch l;
    l.args = j.at("args").get<std::vector<std::string>>();
    // A missing cwd reads as empty, while missing args fail through at().
    l.cwd = j.value("cwd", "");
    return l;
  } catch (const std::exception& e) {
    return zum::Fail(std::string("bad launch message: ") + e.what());
  }
}

}  // namespace sys
