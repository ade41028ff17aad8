#include <fmt/format.h>

#include "pkg/shotcap/shotcap.h"
#include "pkg/shotcap/texts.h"

namespace shotcap {

// No desktop capture here (as glimcast's build for this system has none): the virtual screen
// reads as empty.
zum::Result<std::vector<FrozenShot>> Capture() { return zum::Fail(fmt::format(texts::kNoVirtualScreen, 0, 0)); }

}  // namespace shotcap
