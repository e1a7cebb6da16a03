#include "display/pacing.h"

#include <algorithm>
#include <chrono>

#include "display/pacing_slots.h"
#include "host/process.h"
#include "rsx/fifo_walker.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_pump.h"
#include "rsx/gcm_services.h"
#include "src/core/process/env.h"

std::atomic<uint32_t> ticker_host_tid{0};

namespace {
constexpr std::chrono::microseconds kVblankPeriod{16683};  // 59.94 Hz
constexpr std::chrono::microseconds kMaxKickWait{4000};
std::atomic<uint64_t> g_epoch{0};
EnvSwitch g_ticker_pump{"PS3_GCM_TICKER_PUMP", ENV_FIRST_1};

// What the ticker does at each vblank. No window exists yet: presenting a flip is taking it.
void vblank() {
    cellGcmTickVBlank();
    uint32_t held = cellGcm_flip_held();
    if (cellGcm_take_flip_pending()) cellGcm_note_presented();
    if (held) cellGcm_flip_presented();
    cellGcmTickFlip();
    if (g_ticker_pump.on()) gcm_pump_handlers();
    cellGcm_rsx_process_fifo();
    pacing_slot_add(PACING_VBLANKS, 1);
}
} // namespace

// The ticker runs the vblank list on a period that does not drift (a late wake does not move the
// next one); between vblanks a kick from a guest thread lets the walker take new work at once.
void pacing_vblank_ticker(void*) {
    ticker_host_tid.store(static_cast<uint32_t>(host_thread_id()));
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + kVblankPeriod;
    for (;;) {
        auto now = Clock::now();
        if (now >= due) {
            vblank();
            due += kVblankPeriod;
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - now);
        cellGcm_fifo_kick_wait_us(static_cast<uint32_t>(std::min(left, kMaxKickWait).count()));
        cellGcm_rsx_process_fifo();
    }
}

void pacing_clock_new_epoch() { g_epoch.fetch_add(1); }
uint64_t pacing_clock_epoch() { return g_epoch.load(); }
