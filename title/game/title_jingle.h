#pragma once
// The jingle: one ATRAC3plus file decoded in memory, streamed from a sound bank (optionally
// through a rewound exchange, as a rollback leaves it) and fed to cellAdec as ATS-framed AUs.
#include "title/game/guest_abi.h"

namespace title {

void jingle_options(const char* arg);
// Runs what the options asked for (nothing without them) and prints the jingle's line.
void title_jingle(PpuContext* ctx);

} // namespace title
