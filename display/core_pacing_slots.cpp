// The display's answers to what the core below it asks of the pacing. A constant table: whole
// before the first static initialiser runs, so the boot finds it filled.
#include "display/pacing.h"
#include "display/perf_log.h"
#include "src/core/pacing_slots.h"

constinit const CorePacingSlots core_pacing_slots = {
    .vblank_ticker = pacing_vblank_ticker,
    .ticker_park = pacing_ticker_park,
    .clock_new_epoch = pacing_clock_new_epoch,
    .ticker_host_tid = &ticker_host_tid,
    .syscalls_filled = perf_log_syscalls_filled,
};
