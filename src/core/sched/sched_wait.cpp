// Precise short sleeps, the spin before blocking, and the main thread's wait accounting.
#include <atomic>

#include "host/sched.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_state.h"
#include "src/core/sched/sched_wait.h"

namespace {

constexpr int64_t kWaitUsPerSecond = 1000000;
constexpr int64_t kPauseSlicesPerSecond = 20000;  // yield every 50 µs
constexpr int kRelaxPerRead = 32;

SchedWaitBook g_book;

} // namespace

// A zero start stands for a wait that is not counted. For kinds 0 and 1 a zero mark means no frame
// is open, and a start before the mark moves up to it: mark 1000, start 900 and now 1300 book 300
// ticks, where a flip wait books 400.
void sched_wait_book(SchedWaitBook* b, uint32_t kind, int64_t start, int64_t now) {
    if (kind >= SCHED_WAIT_KINDS || start == 0) return;
    if (kind != SCHED_WAIT_FLIP) {
        int64_t mark = b->frame_mark.load(std::memory_order_relaxed);
        if (mark == 0) return;
        if (mark > start) start = mark;
    }
    if (start < now) b->totals[kind].fetch_add(static_cast<uint64_t>(now - start), std::memory_order_relaxed);
}

bool sched_pause_sleep(uint64_t us, int64_t frequency, int64_t (*now)(), void (*yield)()) {
    int64_t start = now();
    int64_t slice = frequency / kPauseSlicesPerSecond;
    // Whole seconds and the remainder are scaled apart, so that a long sleep does not overflow one
    // product of us and frequency. At 10 MHz, 2,500,000 µs give 20,000,000 plus 5,000,000 ticks.
    int64_t end = start + static_cast<int64_t>(us / kWaitUsPerSecond) * frequency +
                  static_cast<int64_t>(us % kWaitUsPerSecond) * frequency / kWaitUsPerSecond;
    int64_t slice_end = start + slice;
    for (;;) {
        for (int i = 0; i < kRelaxPerRead; ++i) host_cpu_relax();
        int64_t t = now();
        // Tested before the slice, so that a wait already over does not yield first.
        if (t >= end) return true;
        if (t >= slice_end) {
            yield();
            // Counted from after the yield, which may itself outlast a slice.
            slice_end = now() + slice;
        }
    }
}

bool sched_subms_sleep(uint64_t us) {
    sched_init_once();
    if (!sched_config.enabled) return false;
    switch (sched_subms_mode.load(std::memory_order_relaxed)) {
    case SCHED_SUBMS_TIMER: return sched_hires_wait(us);
    case SCHED_SUBMS_PAUSE: return sched_pause_sleep(us, sched_qpc_frequency(), sched_qpc_now, host_yield);
    default: return false;
    }
}

bool sched_timer_sleep(uint64_t us) {
    sched_init_once();
    return sched_config.enabled && sched_config.timer_sleeps && sched_hires_wait(us);
}

bool sched_hires_wait(uint64_t us) { return host_hires_wait(us); }

int64_t sched_spin_qpc() {
    sched_init_once();
    return sched_config.enabled ? sched_config.spin_qpc : 0;
}

int64_t sched_wait_begin() { return sched_thread.wait_counted ? sched_qpc_now() : 0; }

// The tests are repeated here to spare an uncounted wait the clock read.
void sched_wait_end(uint32_t kind, int64_t start) {
    if (kind >= SCHED_WAIT_KINDS || start == 0) return;
    sched_wait_book(&g_book, kind, start, sched_qpc_now());
}

void sched_wait_frame_mark() { g_book.frame_mark.store(sched_qpc_now(), std::memory_order_relaxed); }

// Returns the old mark and closes the frame in one step; kinds 0 and 1 then book nothing until the
// next mark.
int64_t sched_wait_frame_clear() { return g_book.frame_mark.exchange(0, std::memory_order_relaxed); }

void sched_wait_totals(uint64_t out[SCHED_WAIT_KINDS]) {
    for (uint32_t k = 0; k < SCHED_WAIT_KINDS; ++k) out[k] = g_book.totals[k].load(std::memory_order_relaxed);
}

// A depth rather than a flag, so that leaving a nested callback does not end the outer one.
void sched_mark_in_callback(int enter) { sched_thread.callback_depth += enter ? 1 : -1; }

bool sched_in_callback() { return sched_thread.callback_depth > 0; }
