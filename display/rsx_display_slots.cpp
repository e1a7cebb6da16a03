// The display's answers to what the command front below it asks. A constant table: it is whole
// before the first static initialiser runs, so the walker never sees it half filled.
#include "display/guest_csv.h"
#include "display/live_draw_slots.h"
#include "display/live_draw_state.h"
#include "display/pacing_clock.h"
#include "display/pacing_slots.h"
#include "rsx/display_slots.h"

constinit const DisplaySlots display_slots = {
    .pacing_add = pacing_slot_add,
    .pacing_stamp = pacing_slot_stamp,
    .pacing_store = pacing_slot_store,
    .pacing_read = pacing_slot_read,
    .flip_done = pacing_clock_flip_done,
    .guest_flip_log = pacing_guest_flip_log,
    .live_draw_enabled = display_live_draw_enabled,
    .live_draw_active = &display_live_draw_active,
    .sync_render_thread = display_sync_render_thread,
    .feed_method = display_ld_feed_method,
    .feed_methods = display_ld_feed_methods,
    .set_display_buffer = display_ld_set_display_buffer,
    .vertex_jobs_drain = display_ld_vertex_jobs_drain,
    .blit_from_live_surface = display_ld_blit_from_live_surface,
    .blit_resolve_to_display = display_ld_blit_resolve_to_display,
    .track_surface = display_ld_track_surface,
};
