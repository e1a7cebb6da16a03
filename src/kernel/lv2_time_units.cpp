/*
 * Divides the counter by its ticks per unit, except for nanoseconds.
 */
#include "src/kernel/lv2_time_units.h"

#include "src/kernel/lv2_time.h"

uint64_t gcm_time_us() {
    return static_cast<uint64_t>(lv2_qpc_now()) / static_cast<uint64_t>(lv2_qpc_frequency() / 1000000);
}

uint64_t gcm_time_ns() {
    static const double frequency = static_cast<double>(lv2_qpc_frequency());
    // Double keeps ticks times 1e9 from wrapping 64 bits, but rounds large values.
    return static_cast<uint64_t>(static_cast<double>(lv2_qpc_now()) * 1e9 / frequency);
}

uint64_t gcm_time_ms() {
    return static_cast<uint64_t>(lv2_qpc_now()) / static_cast<uint64_t>(lv2_qpc_frequency() / 1000);
}
