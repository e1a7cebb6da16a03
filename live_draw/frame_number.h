#pragma once
// The live-draw renderer's frame counter: its flip callback and end-of-frame step count it, and it
// stays 0 while that renderer is not in use. The watchdog reads it to see frames being presented.
#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> ld_frame_counter;
inline uint32_t ld_frame_number() {
    return ld_frame_counter.load(std::memory_order_relaxed);
}
