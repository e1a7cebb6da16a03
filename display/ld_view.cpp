/*
 * Supplies the table through which other code reads the renderer, filled with the answers of one
 * that is not up: zeros, false, an empty label and no timestamp ring. The flip entry alone leads
 * further, to display_ld_flip, which forwards to the renderer's slot when that is set. The
 * writable `ld_view` starts as a copy of the constant table.
 */
#include "display/ld_view.h"

#include "display/live_draw_slots.h"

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
// On false the outputs stay unwritten.
bool no_calibration(uint64_t*, uint64_t*) {
    return false;
}

} // namespace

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
    display_ld_flip, // flip
    no_rate,     // flip_sequence
    no_present_stats,
    no_wait_totals,
    nullptr, // timestamps: no GPU timing
    no_fence,
    no_calibration,
    no_fence, // timestamp_frequency
};
LiveDrawView ld_view = ld_view_not_initialised;
