#include "cmd/snipwell/run.h"

namespace snipwell {

// No windows here: the portable modes stay as they are.
void platformModes(Modes&, const Streams&) {}

}  // namespace snipwell
