// The pad sampler thread and the device watcher thread.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "host/kick_wait.h"
#include "host/sched.h"
#include "host/thread.h"
#include "input/pad_assign.h"
#include "input/pad_host.h"
#include "input/pad_settings.h"
#include "input/pad_state.h"

// Runs two detached threads: one reads the pads at a fixed period, so that a press shorter than
// the game's polling interval is still latched, and one finds new devices and gives them ports.
// Both meet in pad_devices, which the sampler walks under the shared lock and the watcher changes
// under the exclusive one. Port readings are guarded by each port's own lock. The start functions
// raise pad_threads_running before a thread exists and the thread lowers it as its last act, so
// after pad_threads_stop is set, a count of zero means both loops have ended.
std::atomic<bool> pad_threads_stop{false};
std::atomic<int> pad_threads_running{0};

namespace {

constexpr size_t kStack = 256 * 1024;
constexpr int kPriorityHighest = 2, kPriorityBelowNormal = -1;
// How many periods the sampler may lag before it drops the missed deadlines; below that it catches
// up with samples that follow each other without a wait.
constexpr int kBehindPeriods = 8;
constexpr int64_t kWindowS = 5;
constexpr uint32_t kWaitLimitMs = 1000;
constexpr uint32_t kWatchFastMs = 100, kWatchSlowMs = 500;

// The sampler's own statistics of one latency window.
struct TapWindow {
    // A start of 0 means no window has begun. tap_report sets it to the report's own time, so
    // later windows follow each other without a gap.
    int64_t start = 0, last_t = 0;
    uint64_t loops = 0, long_intervals = 0;
    double interval_max_ms = 0, cost_sum_us = 0, cost_max_us = 0;
    int64_t cpu_start_us = 0;
    uint32_t ports = 0;
};

// Bit n stands for port n: a live device on port 0 and a keyboard on port 2 give 0x05. Lost
// devices are left out, and the two scripted pad files belong to ports 0 and 1.
uint32_t ports_to_sample() {
    const PadSettings& s = pad_settings;
    uint32_t mask = 0;
    if (s.devices_used) {
        std::shared_lock lock(pad_devices.lock);
        for (const PadDevice& d : pad_devices.slot)
            if (d.kind != PAD_KIND_FREE && d.port >= 0 && !d.lost.load(std::memory_order_relaxed))
                mask |= 1u << d.port;
    }
    if (s.keyboard_port >= 0) mask |= 1u << s.keyboard_port;
    if (s.keyboard2_port >= 0) mask |= 1u << s.keyboard2_port;
    if (s.pad_file[0][0]) mask |= 1u;
    if (s.pad_file[1][0]) mask |= 2u;
    return mask;
}

void tap_report(TapWindow* w, int64_t t, uint64_t clock) {
    const PadSettings& s = pad_settings;
    double window_s = static_cast<double>(t - w->start) / pad_qpc_frequency;
    int64_t cpu = host_thread_cpu_time_us(clock);
    // Index 0 is the game, 1 the local reader. The port counters are summed but not cleared here,
    // so these totals span windows while the other figures start afresh. Ports are locked one at a
    // time, so the sum is not a snapshot of one instant.
    uint64_t delivered[2] = {}, expired[2] = {};
    for (PadBackendPort& p : pad_ports) {
        std::unique_lock lock(p.lock);
        for (int c = 0; c < 2; c++)
            delivered[c] += p.taps_delivered[c], expired[c] += p.taps_expired[c];
    }
    std::printf(
        "[pad-tap] sampler: %.1f Hz (ports 0x%02X), interval max %.2f ms, %llu over %.1f ms | sample cost "
        "avg "
        "%.1f us max %.1f us | thread CPU %.2f%% of one core | reads that held a tap: game %llu, local %llu; "
        "stale dropped %llu/%llu\n",
        w->loops / window_s, w->ports, w->interval_max_ms, static_cast<unsigned long long>(w->long_intervals),
        2.0 * s.tap_period_us / 1000.0, w->loops ? w->cost_sum_us / w->loops : 0.0, w->cost_max_us,
        window_s > 0 ? (cpu - w->cpu_start_us) / (window_s * 1e4) : 0.0,
        static_cast<unsigned long long>(delivered[0]), static_cast<unsigned long long>(delivered[1]),
        static_cast<unsigned long long>(expired[0]), static_cast<unsigned long long>(expired[1]));
    std::fflush(stdout);
    *w = TapWindow{};
    w->start = t;
    w->last_t = t;
    w->cpu_start_us = cpu;
}

void sampler(void*) {
    host_sched_set_priority(kPriorityHighest);
    host_thread_precise_timers();
    const PadSettings& s = pad_settings;
    int64_t period = pad_us_to_ticks(s.tap_period_us);
    // A period that rounds to zero ticks would leave the deadline standing still.
    if (period < 1) period = 1;
    int64_t deadline = pad_now() + period;
    // Zero also means there is no clock to release when the loop ends.
    uint64_t clock = s.latency_log ? host_thread_cpu_clock_self() : 0;
    TapWindow w;
    while (!pad_threads_stop.load(std::memory_order_relaxed)) {
        int64_t now = pad_now();
        if (now < deadline) {
            // The remaining time is raised to at least 1 us. If the timer wait fails, a plain 1 ms
            // sleep keeps this highest-priority loop from spinning.
            int64_t us = static_cast<int64_t>(pad_ticks_to_us(deadline - now));
            if (host_timer_wait(static_cast<uint64_t>(us < 1 ? 1 : us), nullptr, kWaitLimitMs) ==
                HOST_WAKE_FAILED)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int64_t t = pad_now();
        uint32_t mask = ports_to_sample();
        for (int port = 0; port < PAD_PORTS; port++) {
            if (!(mask & (1u << port))) continue;
            PadFileText files;
            // The files are read before the port lock is taken, so that slow file access does not
            // hold up a reader of the port. The sample's time is taken under the lock, after any
            // wait for it.
            pad_read_port_files(port, &files);
            std::unique_lock lock(pad_ports[port].lock);
            pad_sample_port(port, &pad_ports[port], pad_now(), &files);
        }
        // Deadlines advance by whole periods, so a late wake does not shift the rhythm. With
        // period 1000 and deadline 10000, a sample at 10300 sets 11000; one at 20000 is 9000 past
        // that, over the limit of 8000, and restarts from 21000.
        deadline = t - (deadline + period) > kBehindPeriods * period ? t + period : deadline + period;
        if (!s.latency_log) continue;
        if (!w.start) {
            w.start = w.last_t = t;
            w.cpu_start_us = host_thread_cpu_time_us(clock);
        } else {
            double interval_ms = static_cast<double>(t - w.last_t) * 1000.0 / pad_qpc_frequency;
            if (interval_ms > 2.0 * s.tap_period_us / 1000.0) w.long_intervals++;
            if (interval_ms > w.interval_max_ms) w.interval_max_ms = interval_ms;
            w.last_t = t;
        }
        // The cost runs from before the port mask is built, so it includes file reads and waits
        // for locks.
        double cost = pad_ticks_to_us(pad_now() - t);
        w.cost_sum_us += cost;
        if (cost > w.cost_max_us) w.cost_max_us = cost;
        w.loops++;
        w.ports = mask;
        if (t - w.start >= kWindowS * pad_qpc_frequency) tap_report(&w, t, clock);
    }
    if (clock) host_thread_cpu_clock_release(clock);
    pad_threads_running.fetch_sub(1);
}

// The device count that the next cycle compares with; a difference starts discovery.
int32_t g_device_count = -1;

void watcher(void*) {
    host_sched_set_priority(kPriorityBelowNormal);
    bool first = true, probation = false;
    while (!pad_threads_stop.load(std::memory_order_relaxed)) {
        // The sleep comes first, and the stop flag is tested again after it, so no enumeration
        // begins once a stop was seen. A stop can go unnoticed for one whole sleep, nominally 500
        // ms at the slow rate.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(first || probation ? kWatchFastMs : kWatchSlowMs));
        if (pad_threads_stop.load()) break;
        probation = pad_watcher_cycle(first);
        first = false;
    }
    pad_threads_running.fetch_sub(1);
}

} // namespace

bool pad_watcher_cycle(bool first) {
    const PadSettings& s = pad_settings;
    const PadHostOps& h = pad_host_ops;
    // The first cycle takes its baseline before anything else, so a device that arrives during
    // this cycle already counts as a change.
    if (first && h.device_count) g_device_count = h.device_count();
    if (h.enum_xinput) h.enum_xinput();
    bool probation = pad_probation_pass(pad_now());
    int32_t count = h.device_count ? h.device_count() : 0;
    bool noted = false;
    {
        // Lost flags are noted before pad_device_lost gets to work on the table. They matter
        // beside the count: one stick unplugged and another plugged in during the same sleep
        // leaves the count as it was.
        std::shared_lock lock(pad_devices.lock);
        for (const PadDevice& d : pad_devices.slot)
            if ((d.kind == PAD_KIND_DINPUT || d.kind == PAD_KIND_HID) && d.lost.load()) noted = true;
    }
    {
        std::unique_lock lock(pad_devices.lock);
        pad_device_lost(true);
    }
    if (s.hid || s.dinput) {
        if (noted || count != g_device_count) {
            if (h.enum_hid) h.enum_hid();
            if (h.enum_dinput) h.enum_dinput();
            g_device_count = count;
        } else if (s.hid && s.hid_fake_kind != PAD_HID_NONE && h.enum_hid) {
            // A fake HID pad need not show up in the device count, so its discovery runs in each
            // cycle even when nothing changed.
            h.enum_hid();
        }
    }
    // Taken only after the enumerators have returned: they lock the table themselves, and this
    // mutex must not be locked twice by one thread.
    std::unique_lock lock(pad_devices.lock);
    pad_assign_ports();
    return probation;
}

bool pad_sampler_start() {
    // Counted before the start, because the new thread may run and lower the count before this
    // function continues. A failed start takes the count back.
    pad_threads_running.fetch_add(1);
    if (host_thread_start_detached(sampler, nullptr, kStack, "pad sampler")) {
        std::printf(
            "[pad] tap latch on: pads sampled every %u us; a press between two game reads is reported at the "
            "next read (PAD_TAP_LATCH=0 turns it off)\n",
            static_cast<unsigned>(pad_settings.tap_period_us));
        return true;
    }
    pad_threads_running.fetch_sub(1);
    std::printf("[pad] tap latch: cannot start the sampler thread (error %lu); pads are read at the game's "
                "poll only\n",
                0ul);
    // With the latch cleared, later code that tests it, such as the DirectInput buffering, no
    // longer expects a sampler.
    pad_settings.tap_latch.store(0);
    return false;
}

bool pad_watcher_start() {
    pad_threads_running.fetch_add(1);
    if (host_thread_start_detached(watcher, nullptr, kStack, "pad watcher")) return true;
    pad_threads_running.fetch_sub(1);
    return false;
}
