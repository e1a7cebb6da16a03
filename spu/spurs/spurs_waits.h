#pragma once
// The polling waits of the SPURS threads: an idle kernel SPU's 1 ms, a task signal wait's 1000 ms
// slice, an event-flag wait's 2 ms, the second of a task start's delay and the pause before an
// image 22 retry. Tests shorten them through the setter or the fields.
#include <atomic>
#include <cstdint>

struct SpursWaits {
    std::atomic<uint32_t> kernel_idle_ms{1};
    std::atomic<uint32_t> signal_slice_ms{1000};
    std::atomic<uint32_t> flag_poll_ms{2};
    std::atomic<uint32_t> task_delay_unit_ms{1000};
    std::atomic<uint32_t> image22_retry_ms{3};
};
SpursWaits& spurs_waits();
void spurs_set_waits(uint32_t kernel_idle_ms, uint32_t signal_slice_ms, uint32_t flag_poll_ms);
