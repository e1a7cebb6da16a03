#pragma once
// Entry points of the display lock and the slow-frame report, which are not built yet: the lock
// is off (the vblank keeps its nominal period) and nothing is reported. Each moves its definition
// out of lock_pending.cpp when it lands.
#include <cstdint>

struct TickerPendingFlip;

void display_lock_init(int64_t frequency);
// The lock's step at each vblank: the next tick time from `next`; `period` may be replaced.
double display_lock_vblank_step(double next, double* period, double nominal_period);
void display_lock_async_present_sample();
void display_lock_second_sample();
void display_lock_frame_tick(int64_t now);
// Presents a flip the FIFO walk has just finished, when the lock asks for it now.
void pacing_present_pending_flip(TickerPendingFlip* context);

void slowframe_init();
void slowframe_count_vblank(double period);
void slowframe_count_late_catch();
void slowframe_record_flip(int64_t tick_time, int64_t lateness);
void pacing_present_sample(int64_t t0, int64_t t1);
