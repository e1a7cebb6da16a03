/*
 * Two atomics carry a panel's hold on the pads to the threads that read them: starting sets the
 * mask and the flag, and each port's reader later clears its own bit.
 */
#include "libs/sysui_state.h"

#include <atomic>

#include "src/core/process/env.h"

namespace {
std::atomic<int32_t> g_active{0};
std::atomic<uint32_t> g_swallow{0};
EnvSwitch g_sysui{"PS3_SYSUI", ENV_NOT_0};
} // namespace

int32_t sysui_panel_active() {
    return g_active.load(std::memory_order_acquire);
}

int32_t sysui_pad_swallowed(uint32_t port, uint16_t buttons) {
    // Port 30 is the mask's top bit; a shift by 32 or more would be undefined.
    if (port > SYSUI_LAST_PORT) return 0;
    if (sysui_panel_active()) return 1;
    uint32_t bit = 1u << port;
    if (!(g_swallow.load(std::memory_order_acquire) & bit)) return 0;
    if (!buttons) g_swallow.fetch_and(~bit, std::memory_order_acq_rel);
    return 1;
}

int32_t sysui_enabled() {
    return g_sysui.on() ? 1 : 0;
}

void sysui_state_begin() {
    g_swallow.store(SYSUI_ALL_PORTS, std::memory_order_release);
    g_active.store(1, std::memory_order_release);
}

void sysui_state_end() {
    g_active.store(0, std::memory_order_release);
}
