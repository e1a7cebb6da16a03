#pragma once
// Switchable read and write watches of guest memory (diagnostics). The accessors call these only
// while the diagnostics flag is on; the store functions test the write-watch window themselves.
// `ret` is the accessor's return address: the translated code that made the access.
#include <atomic>
#include <cstdint>

#include "host/fault.h"

// Write-watch window [low, high), packed as low | high << 32 so every store tests it with one
// load; 0 to 0 until set.
extern std::atomic<uint64_t> vm_wwatch_window;
void vm_wwatch_window_set(uint32_t watch_address);
// The window of a write watch at `watch_address` with PPU_WWATCH_LEN's text (null: unset): from
// the address's 16-byte line, at least 32 bytes, packed as vm_wwatch_window is.
uint64_t vm_wwatch_window_of(uint32_t watch_address, const char* len_text);
// PPU_RWATCH's "addr[,len]": the address in hexadecimal, the length in any base, 16 when 0 or missing.
struct VmWatchRange {
    uint32_t address, length;
};
VmWatchRange vm_watch_range_parse(const char* text);
inline bool vm_wwatch_hit(uint32_t a) {
    uint64_t w = vm_wwatch_window.load(std::memory_order_relaxed);
    auto low = static_cast<uint32_t>(w), high = static_cast<uint32_t>(w >> 32);
    return a - low < high - low;
}

// True and the forced value when a forced read applies to the address.
bool vm_watch_forced_read(uint32_t addr, uint32_t width, uint64_t* value);
// After a read: the read watches, hot-address counts and the spin detector.
void vm_watch_after_read(uint32_t addr, uint32_t width, uint64_t value, const void* ret);
// Step one of a store's slow path: the value, window and SPU-atomic watches.
void vm_watch_store(uint32_t addr, uint32_t value, uint32_t width, const void* ret);
// The truncation tracker of 8- and 32-bit stores, before the store lands.
void vm_watch_truncation(uint32_t addr, uint32_t value, uint32_t width);

// The write guard: one guest word whose 4 KB page is read-only, every write to it reported.
void vm_guard_arm(uint32_t addr);
int vm_guard_handler(const HostFault* fault);
