// The post option's switch and its commands in the title's command ring.
#include "title/game/gcm_post.h"

#include "title/game/gcm.h"
#include "title/game/gcm_post_scene.h"

namespace title {

namespace {

bool g_enabled;

} // namespace

void gcm_post_enable() {
    g_enabled = true;
}
bool gcm_post_enabled() {
    return g_enabled;
}

void gcm_post_commands(GcmCommands& c, uint32_t buffer, bool load_program, const float* fighter_left,
                       uint32_t clear_colour) {
    scene_commands_into(c, kPostTarget, load_program, fighter_left, clear_colour);
    post_commands(c, buffer);
}

} // namespace title
