/*
 * Settles the pacing mode for one ticker pass from the environment, the display's state and the
 * previous pass. Variable pacing needs every condition to hold at once; the clock is reset under
 * its lock before the new mode is stored.
 */
#include "display/live_draw_slots.h"
#include "display/pacing_clock.h"
#include "src/core/process/env.h"

namespace {

int32_t read_requested_mode() {
    const char* v = env_get("PS3_VRR_PACING");
    // Only the first character counts, so "10" also selects paced mode.
    if (v && v[0] == '1') return PACING_PACED;
    if (v && v[0] == '2') return PACING_VARIABLE;
    return PACING_FIXED;
}
EnvSwitch g_frame_log{"PS3_FRAMELOG", ENV_SET_NONEMPTY};
EnvSwitch g_fixed_rate{"PS3_VBLANK_HZ", ENV_SET};
EnvSwitch g_overlap_ab{"RSX_XLAT_OVERLAP_AB", ENV_SET};

// The previous pass's choice; touched by the ticker thread only.
struct ModeMemory {
    bool variable;
    uintptr_t monitor;
    int64_t at;
};
ModeMemory g_last;

} // namespace

int32_t ld_pacing_mode() {
    int32_t requested = env_cached<int32_t, read_requested_mode>();
    if (requested == PACING_FIXED && !g_frame_log.on()) return PACING_FIXED;
    int64_t now = pacing_counter.now();
    uintptr_t monitor = display_ld_window_monitor();
    bool variable = false;
    if (requested == PACING_VARIABLE && display_ld_variable_refresh_ready() && !g_fixed_rate.on() && !g_overlap_ab.on()) {
        // This guard ends with the block; the lock is taken again below and would deadlock if
        // still held.
        std::lock_guard<std::mutex> held(pacing_clock.lock);
        variable = pacing_clock.display_locked == 0;
    }
    int64_t frequency = pacing_counter.frequency();
    bool stalled = now - g_last.at > frequency / 4;
    std::lock_guard<std::mutex> held(pacing_clock.lock);
    if (variable != g_last.variable || monitor != g_last.monitor || stalled) pacing_clock_reset(now);
    g_last = {variable, monitor, now};
    // The comparison yields 0 or 1, matching PACING_FIXED and PACING_PACED. A variable request
    // whose conditions fail therefore falls back to fixed, not paced.
    pacing_clock.mode = variable ? PACING_VARIABLE : static_cast<uint32_t>(requested == PACING_PACED);
    return static_cast<int32_t>(pacing_clock.mode);
}
