#pragma once
// The title's calls of libraries the PC answers without a service: screenshots, voice chat and the
// web browser.
#include "title/game/guest_abi.h"

namespace title {

void title_stub_calls(PpuContext* ctx);

} // namespace title
