#include "src/core/memory/vm_watch.h"

#include <cstdlib>

#include "src/core/process/env.h"

std::atomic<uint64_t> vm_wwatch_window{0};

void vm_wwatch_window_set(uint32_t watch_address) {
    if (!watch_address) return;
    const char* len_text = env_get("PPU_WWATCH_LEN");
    long len = len_text ? std::strtol(len_text, nullptr, 0) : 0;
    uint32_t low = watch_address & ~uint32_t{0xF};
    uint32_t high = low + static_cast<uint32_t>(len > 32 ? len : 32);
    vm_wwatch_window.store(low | uint64_t{high} << 32);
}

// The individual watches, spin detector and hot maps are not built yet: with diagnostics on the
// accessors take their slow paths and only the write-watch window is kept.
bool vm_watch_forced_read(uint32_t, uint32_t, uint64_t*) { return false; }
void vm_watch_after_read(uint32_t, uint32_t, uint64_t) {}
void vm_watch_truncation(uint32_t, uint32_t, uint32_t) {}

void vm_watch_write(uint32_t, uint32_t, uint32_t) {
    static std::atomic<int> window_read{0};
    if (window_read.exchange(1)) return;
    if (const char* w = env_get("PPU_WWATCH")) vm_wwatch_window_set(static_cast<uint32_t>(std::strtoul(w, nullptr, 16)));
}
