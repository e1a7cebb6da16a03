/*
 * Keeps what the display knows of the live-draw renderer: whether it is asked for, whether it came
 * up and whether its picture is mirrored.
 */
#include "display/live_draw_state.h"

#include "display/live_draw_slots.h"
#include "src/core/process/env.h"

std::atomic<uint8_t> display_live_draw_active{0};

namespace {
std::atomic<bool> g_mirrored_picture{false};
} // namespace

namespace {

// Set, even empty, and not starting with '0'.
bool read_live_draw() {
    const char* v = env_get("RSX_LIVE_DRAW");
    return v && v[0] != '0';
}

} // namespace

int32_t display_live_draw_enabled() {
    return env_cached<bool, read_live_draw>() ? 1 : 0;
}

void display_sync_render_thread() {
    // The render thread is excluded because it would wait for itself. Packets written after the
    // position is read are not waited for.
    if (!display_ld_on_render_thread()) display_ld_wait_render_idle(display_ld_ring_write_position());
}

int32_t ld_set_mirrored_picture(bool on) {
    return g_mirrored_picture.exchange(on) ? 1 : 0;
}

bool ld_mirrored_picture() {
    return g_mirrored_picture.load();
}
