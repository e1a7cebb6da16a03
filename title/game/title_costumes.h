#pragma once
// The stand-in's costumes: the data pack installed on the hard disk on the first run, and the
// fighters' item characters in their records.
#include "title/game/guest_abi.h"

namespace title {

void title_costumes_begin(PpuContext* ctx);

} // namespace title
