#include "cmd/snipwell/run.h"

namespace snipwell {

// The window modes come with the overlay; until then the portable modes stand.
void platformModes(Modes&, const Streams&) {}

}  // namespace snipwell
