#include "display/pacing.h"

#include <chrono>
#include <thread>

#include "host/process.h"
#include "rsx/fifo_walker.h"

std::atomic<uint32_t> ticker_host_tid{0};

namespace {
constexpr std::chrono::microseconds kVblankPeriod{16683};  // 59.94 Hz
} // namespace

// No window or renderer exists yet: the ticker walks the command FIFO once a vblank, on a
// period that does not drift (a late wake does not move the next one).
void pacing_vblank_ticker(void*) {
    ticker_host_tid.store(static_cast<uint32_t>(host_thread_id()));
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        due += kVblankPeriod;
        std::this_thread::sleep_until(due);
        cellGcm_rsx_process_fifo();
    }
}
