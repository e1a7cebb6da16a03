#pragma once
// The title's images: its stage texture decoded from the disc's stage.png.
#include "title/game/guest_abi.h"

namespace title {

// After the scene's data is written: the texture's source cleared, then decoded from stage.png
// (ARGB, the texture's pitch) and checked texel by texel.
void title_stage_image(PpuContext* ctx);

} // namespace title
