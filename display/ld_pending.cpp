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
bool ld_variable_refresh_ready() { return false; }
uintptr_t ld_window_monitor() { return 0; }
bool ld_request_fullscreen(int32_t) { return false; }
double ld_measured_fps() { return 0; }
uint32_t ld_draws_last_frame() { return 0; }
const char* ld_internal_res_label() { return ""; }
int32_t ld_init(uintptr_t, uint32_t, uint32_t, LdGuestResolver, void*) { return -1; }
void ld_flip(uint32_t) {}
