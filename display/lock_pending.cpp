/*
 * Leaves the display lock and the slow-frame report inert: calls return without effect, except
 * that the vblank step hands `next` back unchanged and puts the nominal period in `*period`.
 */
#include "display/lock_pending.h"

void display_lock_init(int64_t) {}
double display_lock_vblank_step(double next, double* period, double nominal_period) {
    *period = nominal_period;
    return next;
}
void display_lock_async_present_sample() {}
void display_lock_second_sample() {}
void display_lock_frame_tick(int64_t) {}
void pacing_present_pending_flip(TickerPendingFlip*) {}

void slowframe_init() {}
void slowframe_count_vblank(double) {}
void slowframe_count_late_catch() {}
void slowframe_record_flip(int64_t, int64_t) {}
void pacing_present_sample(int64_t, int64_t) {}
