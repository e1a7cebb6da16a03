#pragma once
// The "scene=post" option: the scene drawn off screen and copied to the display buffer under a
// HUD. Without the option the scene is drawn into the display buffer itself.
#include <cstdint>

namespace title {

struct GcmCommands;

void gcm_post_enable();
bool gcm_post_enabled();
// The option's frame into display buffer `buffer`: the scene (as `scene_commands` takes it), the
// back plane, the copy and the HUD.
void gcm_post_commands(GcmCommands& c, uint32_t buffer, bool load_program, const float* fighter_left,
                       uint32_t clear_colour);

} // namespace title
