// The live-draw renderer's answers to what the display asks. A constant table: whole before the
// first static initialiser runs. Slots left null are parts the renderer has not built: they give
// the answer of a renderer that is not there.
#include "display/live_draw_slots.h"
#include "live_draw/bring_up.h"
#include "live_draw/callbacks.h"
#include "live_draw/copies.h"
#include "live_draw/frame_end.h"
#include "live_draw/internal_res.h"
#include "live_draw/present_pacing.h"
#include "live_draw/render_thread.h"
#include "live_draw/vertex_jobs.h"

namespace {
bool request_fullscreen(int32_t on) {
    return ld_request_fullscreen(on) != 0;
}
} // namespace

constinit const DisplayLiveDrawSlots display_live_draw_slots = {
    .feed_method = ld_feed_method,
    .feed_methods = ld_feed_methods,
    .on_render_thread = ld_on_render_thread,
    .ring_write_position = ld_ring_write_position,
    .wait_render_idle = ld_wait_render_idle,
    .set_display_buffer = ld_set_display_buffer,
    .vertex_jobs_drain = ld_vertex_jobs_drain,
    .blit_from_live_surface = ld_blit_from_live_surface_slot,
    .blit_resolve_to_display = ld_blit_resolve_slot,
    .track_surface = ld_track_surface_slot,
    .variable_refresh_ready = ld_variable_refresh_ready,
    .window_monitor = ld_window_monitor,
    .request_fullscreen = request_fullscreen,
    .measured_fps = ld_measured_fps,
    .draws_last_frame = ld_draws_last_frame,
    .internal_res_label = ld_internal_res_label,
    .init = ld_init,
    .flip = ld_flip,
};
