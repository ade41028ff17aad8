#pragma once
// The file reads and writes of Deps, kept in a map the test's world owns, under its mutex.
#include <map>
#include <mutex>
#include <string>

#include "cmd/desktop/app.h"

inline void BindMemFiles(desktop::Deps& d, std::mutex& mu, std::map<std::string, std::string>& files) {
  d.readFile = [&mu, &files](const std::string& p) -> zum::Result<std::string> {
    std::lock_guard lk(mu);
    auto it = files.find(p);
    if (it == files.end()) return zum::Fail("no such file");
    return it->second;
  };
  d.writeFile = [&mu, &files](const std::string& p, const std::string& data) -> zum::Status {
    std::lock_guard lk(mu);
    files[p] = data;
    return zum::Ok();
  };
}
