// The machine reports of the display's slow-frame line: the load of other programs and the
// processors' actual clock.
#include <atomic>

#include "host/sched.h"
#include "host/thread.h"
#include "src/core/sched/sched.h"
#include "src/core/sched/sched_power.h"
#include "src/core/sched/sched_state.h"

namespace {

constexpr int64_t kReportTicksPerSecond = 10000000;  // 100 ns units
constexpr size_t kSamplerStack = 256 * 1024;

// The first sched_clock_text call moves the state from not started to off, and the sampler thread
// moves it on to ready.
enum ClockState { CLOCK_NOT_STARTED = -1, CLOCK_OFF = 0, CLOCK_READY = 1 };
std::atomic<int> g_clock_state{CLOCK_NOT_STARTED};
SchedLoadSample g_load_previous{};  // the display thread's alone

// If opening fails the state stays CLOCK_OFF, and no clock line is ever written.
void clock_sampler(void*) {
    if (host_cpu_clock_open()) g_clock_state.store(CLOCK_READY);
}

} // namespace

bool sched_cpu_load_text(char* out, int32_t cap) {
    if (!out || cap < 1) return false;
    SchedLoadSample now{};
    if (!host_cpu_times(&now.busy, &now.game)) return false;
    int64_t qpc = sched_qpc_now();
    int64_t f = sched_qpc_frequency();
    // Whole seconds and the remainder are converted separately, because multiplying the full
    // counter first could overflow. At 10^9 ticks per second, 2,500,000,000 becomes 20,000,000 +
    // 5,000,000.
    now.now = static_cast<uint64_t>(qpc / f * kReportTicksPerSecond + qpc % f * kReportTicksPerSecond / f);
    return sched_load_step(&g_load_previous, now, host_cpu_count(), sched_cpu_budget(), out, cap);
}

bool sched_clock_text(char* out, int32_t cap) {
    if (!out || cap < 1) return false;
    int expected = CLOCK_NOT_STARTED;
    // Only one caller can win this exchange and start the sampler. For the others it loads the
    // current state into `expected`, which is tested below.
    if (g_clock_state.compare_exchange_strong(expected, CLOCK_OFF)) {
        const char* v = sched_getenv("PS3_CLOCK_SAMPLE");
        if (!(v && v[0] == '0')) host_thread_start_detached(clock_sampler, nullptr, kSamplerStack, "clock-sample");
        return false;
    }
    double percent = 0, mhz = 0;
    if (expected != CLOCK_READY || !host_cpu_clock_sample(&percent, &mhz)) return false;
    return sched_clock_line(percent, mhz, out, cap);
}
