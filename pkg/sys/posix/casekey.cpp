/*
 * Returns the path unchanged, so paths differing only in case stay distinct.
 */
#include "pkg/sys/casekey.h"

namespace sys {

std::string CaseKey(std::string_view path) { return std::string(path); }

}  // namespace sys
