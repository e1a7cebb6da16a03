#pragma once
// The title's other images and its fonts: a JPEG decoded from a buffer, a GIF's header, its health
// bars encoded as PNG, and the fighters' names drawn through cellFont.
#include "title/game/guest_abi.h"

namespace title {

void title_media_checks(PpuContext* ctx);
void title_draw_names(PpuContext* ctx);

} // namespace title
