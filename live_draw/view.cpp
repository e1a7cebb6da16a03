/*
 * Connects the live renderer to the display code in both directions. Installing fills ld_view with
 * small functions that read ld_ctx at the moment they are called, so the table holds no copies
 * that could go stale. Figures this renderer does not supply are answered with zero or false. In
 * the other direction, the renderer asks the game window for its client size.
 */
#include "live_draw/view.h"

#include "display/game_window.h"
#include "display/ld_view.h"
#include "display/live_draw_slots.h"
#include "display/pacing_clock.h"
#include "live_draw/context.h"
#include "live_draw/frame_end.h"
#include "live_draw/internal_res.h"

namespace {

int32_t up() {
    return ld_ctx.ready.load() ? 1 : 0;
}
int32_t exclusive() {
    return ld_ctx.fullscreen.state;
}
int32_t interval() {
    return static_cast<int32_t>(ld_ctx.present.interval);
}
int32_t chosen() {
    return ld_ctx.present.interval_chosen ? 1 : 0;
}
void set_interval(int32_t i) {
    // A value outside 0 to LD_MAX_PRESENT_INTERVAL is ignored and the old interval stays; testing
    // for negatives first keeps the cast from making them huge.
    if (i >= 0 && i <= static_cast<int32_t>(LD_MAX_PRESENT_INTERVAL))
        ld_ctx.present.interval = static_cast<uint32_t>(i);
}
double test_hz() {
    return ld_ctx.present.test_hz;
}
int32_t tearing() {
    return ld_ctx.present.tearing_flag ? 1 : 0;
}
uint32_t refresh() {
    return 0;
}
void adapter(uint32_t* tier, uint32_t* frames) {
    *tier = ld_ctx.binding_tier;
    *frames = ld_ctx.frames_in_flight;
}
double scale() {
    return ld_ctx.scale;
}
uint32_t no_sequence() {
    return 0;
}
void present_stats(int64_t* last, int32_t* done, int64_t* wait) {
    uint64_t n = ld_ctx.presents;
    *last = 0;
    *done = static_cast<int32_t>(n);
    *wait = ld_ctx.swapchain_wait_ticks;
}
void wait_totals(int64_t* gpu, int64_t* second) {
    *gpu = *second = 0;
}
uint64_t completed() {
    // Zero until the fence exists, so this may be asked before the renderer is up.
    return ld_ctx.fence ? gpu_fence_completed(ld_ctx.fence) : 0;
}
bool no_calibration(uint64_t*, uint64_t*) {
    return false;
}
uint64_t frequency() {
    return ld_ctx.device ? gpu_timestamp_frequency(ld_ctx.device) : 0;
}

} // namespace

void ld_view_install() {
    // Filled by position: the order must match the members of ld_view, and neighbours of the same
    // signature, such as exclusive and interval, could be swapped without a compile error.
    ld_view = {up,
               exclusive,
               interval,
               chosen,
               set_interval,
               test_hz,
               tearing,
               refresh,
               adapter,
               scale,
               ld_internal_res_label,
               ld_flip,
               no_sequence,
               present_stats,
               wait_totals,
               nullptr,
               completed,
               no_calibration,
               frequency};
}

bool ld_window_client_size(uint32_t* width, uint32_t* height) {
    DisplayWindow* w = game_window.window;
    // False without a window or when the platform gives no client_size; width and height are then
    // left untouched.
    return w && display_window_ops.client_size && display_window_ops.client_size(w, width, height);
}
