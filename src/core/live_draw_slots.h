#pragma once
// What the core's watchdog asks of the live-draw renderer above it: its frame counter, to see
// frames being presented. The renderer defines `core_live_draw_slots`; the core never names a
// live-draw file. A null counter reads 0, as the counter does while that renderer is not in use.
#include <atomic>
#include <cstdint>

struct CoreLiveDrawSlots {
    const std::atomic<uint32_t>* frame_counter;
};
extern const CoreLiveDrawSlots core_live_draw_slots;

inline uint32_t core_ld_frame_number() {
    const std::atomic<uint32_t>* counter = core_live_draw_slots.frame_counter;
    return counter ? counter->load(std::memory_order_relaxed) : 0;
}
