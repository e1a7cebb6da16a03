/*
 * Answers calls to the live-draw renderer as one that is absent would: feeds, waits and flips do
 * nothing, queries give 0, false or an empty label, and start-up fails. Similar answers fill a
 * constant table, from which the writable `ld_view` starts, so code reading the renderer through
 * that table also finds it not up. The picture widening factor is real state: it is checked,
 * stored and handed back.
 */
#include "display/ld_pending.h"

#include <cstdio>

#include "display/ld_view.h"

// No renderer consumes methods and no render thread exists.
void ld_feed_method(uint32_t, uint32_t) {}
void ld_feed_methods(uint32_t, uint32_t, const uint32_t*, uint32_t) {}
bool ld_on_render_thread() {
    return false;
}
int64_t ld_ring_write_position() {
    return 0;
}
// Returns at once. The write position is fixed at 0, so there is nothing to drain and a caller
// cannot hang here.
void ld_wait_render_idle(int64_t) {}
void ld_set_display_buffer(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ld_vertex_jobs_drain() {}
void ld_blit_from_live_surface(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t) {}
// The result 0 means not handled, so the copy is still the caller's to do.
int ld_blit_resolve_to_display(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void ld_display_buffer_track_surface(uint32_t, uint32_t, uint32_t, uint32_t) {}
bool ld_variable_refresh_ready() {
    return false;
}
uintptr_t ld_window_monitor() {
    return 0;
}
bool ld_request_fullscreen(int32_t) {
    return false;
}
double ld_measured_fps() {
    return 0;
}
uint32_t ld_draws_last_frame() {
    return 0;
}
const char* ld_internal_res_label() {
    return "";
}
int32_t ld_init(uintptr_t, uint32_t, uint32_t, LdGuestResolver, void*) {
    return -1;
}
void ld_flip(uint32_t) {}

namespace {

int32_t no() {
    return 0;
}
void no_interval(int32_t) {}
double none() {
    return 0;
}
uint32_t no_rate() {
    return 0;
}
void no_adapter(uint32_t* tier, uint32_t* frames) {
    *tier = *frames = 0;
}
const char* no_label() {
    return "";
}
void no_present_stats(int64_t* last, int32_t* done, int64_t* wait) {
    *last = *wait = 0;
    *done = 0;
}
void no_wait_totals(int64_t* gpu, int64_t* second) {
    *gpu = *second = 0;
}
uint64_t no_fence() {
    return 0;
}
// On false both outputs stay unwritten, so a caller must test the result before reading them.
bool no_calibration(uint64_t*, uint64_t*) {
    return false;
}

} // namespace

// Entries are matched by position to the members of LiveDrawView. Several share a signature, so a
// swapped pair would still compile. `timestamps` is the one null entry and has to be tested before
// use.
const LiveDrawView ld_view_not_initialised = {
    no,          // initialised
    no,          // exclusive_fullscreen
    no,          // sync_interval
    no,          // interval_chosen
    no_interval, // set_sync_interval
    none,        // test_display_hz
    no,          // allow_tearing
    no_rate,     // refresh_hz
    no_adapter,  // adapter_info
    none,        // internal_res_scale
    no_label,    // internal_res_label
    ld_flip,     // flip
    no_rate,     // flip_sequence
    no_present_stats,
    no_wait_totals,
    nullptr, // timestamps: no GPU timing
    no_fence,
    no_calibration,
    no_fence, // timestamp_frequency
};
LiveDrawView ld_view = ld_view_not_initialised;

namespace {
float g_picture_widening = 1.0f;
// Picture copies the renderer widened: none until it draws.
unsigned long long g_widened_copies = 0;
} // namespace

void ld_set_picture_widening(float factor) {
    // The negated range test also catches NaN, which fails the comparison: 0.5, 2.5 and NaN all
    // become 1, while 1.33 is kept.
    if (!(factor >= 1.0f && factor <= 2.0f)) factor = 1.0f;
    // Compared after the range check, so asking for 3 while 1 is stored prints nothing.
    if (factor == g_picture_widening) return;
    std::fprintf(
        stderr, "[display] 3D picture %s (True 4:3 online, patch 0107; %llu copies widened so far)\n",
        factor == 1.0f ? "as drawn" : "widened to the middle 4:3 of the 16:9 camera", g_widened_copies);
    g_picture_widening = factor;
}

float ld_picture_widening() {
    return g_picture_widening;
}
