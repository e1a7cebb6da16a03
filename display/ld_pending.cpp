#include "display/ld_pending.h"

// No renderer consumes methods and no render thread exists.
void ld_feed_method(uint32_t, uint32_t) {}
void ld_feed_methods(uint32_t, uint32_t, const uint32_t*, uint32_t) {}
bool ld_on_render_thread() { return false; }
int64_t ld_ring_write_position() { return 0; }
void ld_wait_render_idle(int64_t) {}
void ld_set_display_buffer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ld_vertex_jobs_drain() {}
void ld_blit_from_live_surface(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
int ld_blit_resolve_to_display(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void ld_display_buffer_track_surface(uint32_t, uint32_t, uint32_t, uint32_t) {}
