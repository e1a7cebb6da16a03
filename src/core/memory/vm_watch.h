#pragma once
// Switchable read and write watches of guest memory (diagnostics). The accessors call these only
// while the diagnostics flag is on; the store functions test the write-watch window themselves.
#include <atomic>
#include <cstdint>

// Write-watch window [low, high), packed as low | high << 32 so every store tests it with one
// load; 0 to 0 until set.
extern std::atomic<uint64_t> vm_wwatch_window;
void vm_wwatch_window_set(uint32_t watch_address);
inline bool vm_wwatch_hit(uint32_t a) {
    uint64_t w = vm_wwatch_window.load(std::memory_order_relaxed);
    auto low = static_cast<uint32_t>(w), high = static_cast<uint32_t>(w >> 32);
    return a - low < high - low;
}

// True and the forced value when a forced read applies to the address.
bool vm_watch_forced_read(uint32_t addr, uint32_t width, uint64_t* value);
// After a read: the read watches, hot-address counts and the spin detector.
void vm_watch_after_read(uint32_t addr, uint32_t width, uint64_t value);
// Step one of a store's slow path.
void vm_watch_write(uint32_t addr, uint32_t value, uint32_t width);
// The truncation tracker of 8- and 32-bit stores.
void vm_watch_truncation(uint32_t addr, uint32_t value, uint32_t width);
