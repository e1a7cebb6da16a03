// The pad latency log: after each game read, the sample's age, the read interval and a scripted
// event's way from the file to the title.
#include <cstdio>
#include <mutex>

#include "input/pad_backend.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"

namespace {

constexpr int64_t kWindowS = 5;
constexpr int64_t kNsPerS = 1000000000;

// Counter ticks as nanoseconds: whole seconds, then the remainder, so nothing overflows.
uint64_t to_ns(int64_t ticks) {
    int64_t f = pad_qpc_frequency;
    // With f = 10000000, 25000001 ticks give 2 whole seconds plus 5000001 * 1000000000 / 10000000
    // = 500000100 ns.
    return static_cast<uint64_t>(ticks / f) * kNsPerS + static_cast<uint64_t>((ticks % f) * kNsPerS / f);
}

double ms_after(uint64_t ns, uint64_t t) {
    // The times are unsigned, so a t later than ns would wrap to a huge difference; it gives 0
    // instead.
    return ns > t ? static_cast<double>(ns - t) / 1e6 : 0.0;
}

} // namespace

void pad_latency_note(uint32_t port, uint32_t, int fresh) {
    if (!pad_settings.latency_log || port >= PAD_PORTS) return;
    PadBackendPort& p = pad_ports[port];
    // Held exclusively, as the counters change here and the sample's times must belong to one
    // sample.
    std::unique_lock lock(p.lock);
    int64_t now = pad_now();
    p.reads++;
    if (fresh) p.fresh_reads++;
    double age = pad_ticks_to_us(now - p.sample_end);
    p.age_sum += age;
    if (age > p.age_max) p.age_max = age;
    // 0 means no earlier read, so the first one has no interval; this is why intervals have a
    // count of their own.
    if (p.last_read) {
        p.interval_sum += pad_ticks_to_us(now - p.last_read);
        p.interval_count++;
    }
    p.last_read = now;
    if (p.script_t_pending) {
        // Cleared at once, so only the first read after the event is timed.
        p.script_t_pending = 0;
        std::printf("[pad-lat] port %u event T=%llu: written -> sampling began %.3f ms (sample took %.3f ms) "
                    "-> read by "
                    "title %.3f ms\n",
                    port + 1, static_cast<unsigned long long>(p.script_t),
                    ms_after(to_ns(p.script_t_seen), p.script_t),
                    pad_ticks_to_us(p.sample_end - p.sample_start) / 1000.0,
                    ms_after(to_ns(now), p.script_t));
    }
    if (!p.window_start) p.window_start = now;
    // A read closes the window, not a timer: without reads nothing is printed, and a window can
    // run longer than 5 s.
    if (now - p.window_start >= kWindowS * pad_qpc_frequency) {
        std::printf("[pad-lat] port %u: %llu reads (%llu fresh) every %.2f ms | %llu samples, cost avg %.1f "
                    "us max %.1f "
                    "us | sample age at read avg %.1f us max %.1f us\n",
                    port + 1, static_cast<unsigned long long>(p.reads),
                    static_cast<unsigned long long>(p.fresh_reads),
                    p.interval_count ? p.interval_sum / p.interval_count / 1000.0 : 0.0,
                    static_cast<unsigned long long>(p.samples), p.samples ? p.cost_sum / p.samples : 0.0,
                    p.cost_max, p.reads ? p.age_sum / p.reads : 0.0, p.age_max);
        // last_read is kept, so the interval that crosses the window's edge is counted in the next
        // window.
        p.reads = p.fresh_reads = p.samples = 0;
        p.cost_sum = p.cost_max = p.age_sum = p.age_max = p.interval_sum = 0;
        p.interval_count = 0;
        p.window_start = now;
    }
    std::fflush(stdout);
}
