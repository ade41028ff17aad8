#pragma once
// The search tool as a child process: argument list, no shell, standard error discarded.
#include "pkg/fsserver/fsserver.h"

namespace fsserver {

zum::Result<std::unique_ptr<SearchProcess>> StartSearchProcess(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace fsserver
