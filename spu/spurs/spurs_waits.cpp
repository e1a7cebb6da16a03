/*
 * Holds one process-wide set of wait lengths, built on first use, three of which can be replaced
 * together.
 */
#include "spu/spurs/spurs_waits.h"

SpursWaits& spurs_waits() {
    static SpursWaits waits;
    return waits;
}

void spurs_set_waits(uint32_t kernel_idle_ms, uint32_t signal_slice_ms, uint32_t flag_poll_ms) {
    SpursWaits& w = spurs_waits();
    w.kernel_idle_ms.store(kernel_idle_ms);
    w.signal_slice_ms.store(signal_slice_ms);
    w.flag_poll_ms.store(flag_poll_ms);
}
