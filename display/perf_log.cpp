/*
 * Measures guest frames by standing in for the guest's flip functions. The first guest thread to
 * flip becomes the main thread, and each later flip of its own closes a frame: one line goes to
 * the file, and the times are kept for a periodic summary on stderr. Wait and excluded cycles
 * gather in atomics that each frame drains. The file lock covers the file pointer, which exit
 * handlers may flush or close while frames are still being logged.
 */
#include "display/perf_log.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "display/platform_slots.h"
#include "display/text_append.h"
#include "host/cpu.h"
#include "host/process.h"
#include "src/core/process/exit_writers.h"
#include "host/thread.h"
#include "rsx/gcm_flip.h"
#include "src/core/hle/hle_registry.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_time.h"

PerfLog perf_log;

namespace {

constexpr uint32_t NID_SET_FLIP = 0xDC09357E, NID_SET_WAIT_FLIP = 0x983FB9AA,
                   NID_SET_WAIT_FLIP_UNSAFE = 0xDF6476BD;
constexpr const char* kFeature = "frame timing (QV_PERF_LOG)";
constexpr auto kTscSample = std::chrono::milliseconds(50);
constexpr double kLogMsPerSecond = 1000, kMillion = 1e6, kUsPerMs = 1000;
constexpr double kListedMsPerFrame = 0.2;
constexpr size_t kThreadTextMax = 1520;
// Index i here names kLabelledWaits[i], so both arrays must keep the same order and length.
constexpr const char* kWaitLabels[] = {"flip", "cond", "lwcond", "mutex", "eq", "sleep"};
constexpr PerfWait kLabelledWaits[] = {PERF_WAIT_FLIP,  PERF_WAIT_COND, PERF_WAIT_LWCOND,
                                       PERF_WAIT_MUTEX, PERF_WAIT_EQ,   PERF_WAIT_SLEEP};

// Without a platform mapping the address is used as it stands.
uint32_t map_addr(uint32_t addr) {
    return display_platform_slots.game_addr ? display_platform_slots.game_addr(addr, 4) : addr;
}

void flip_override(PpuContext* ctx) {
    perf_log_flip(ctx);
}
void wait_flip_override(PpuContext* ctx) {
    perf_log_wait_flip(ctx);
}

// The time-stamp counter against the steady clock across a sleep.
double tsc_per_ms() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point c0 = Clock::now();
    uint64_t t0 = host_tsc_now();
    std::this_thread::sleep_for(kTscSample);
    uint64_t t1 = host_tsc_now();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
    // A result of 0 means the rate is unknown; frame_line then reports busy and wait times as 0
    // instead of dividing by it.
    return ms > 0 ? static_cast<double>(t1 - t0) / ms : 0;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    // Picks the nearest rank: for 100 values and q = 0.95, 99 x 0.95 + 0.5 = 94.55 gives index 94.
    // nth_element reorders the vector, so callers must not rely on frame order afterwards.
    size_t at = static_cast<size_t>(static_cast<double>(v.size() - 1) * q + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// The busy guest threads since the last summary; the first summary only records them.
void thread_report(PerfLog& p, uint64_t frames) {
    std::string text;
    for (int i = 0; i < PERF_THREAD_SLOTS; i++) {
        Lv2PpuThread& t = lv2_thread_table[i];
        PerfThreadSeen& seen = p.threads[i];
        int32_t state = t.state.load(std::memory_order_acquire);
        if ((state != LV2_THREAD_JOINABLE && state != LV2_THREAD_DETACHED) || t.host_cpu_clock == 0) {
            // Forgetting the slot makes a thread that reuses it start from a fresh baseline.
            seen = {};
            continue;
        }
        int64_t us = host_thread_cpu_time_us(t.host_cpu_clock);
        // Both thread id and clock must match, or the difference would mix the CPU times of two
        // threads. 300000 us over 600 frames is 0.5 ms per frame.
        if (seen.tid == t.context.tid && seen.clock == t.host_cpu_clock && frames > 0) {
            double ms = static_cast<double>(us - seen.cpu_us) / kUsPerMs / static_cast<double>(frames);
            // The length is checked before appending, so the last entry may run past the limit.
            if (ms >= kListedMsPerFrame && text.size() < kThreadTextMax)
                text_appendf(&text, " [%llu %s %.2f]", static_cast<unsigned long long>(t.context.tid), t.name,
                             ms);
        }
        seen = {t.context.tid, t.host_cpu_clock, us};
    }
    if (!text.empty()) std::fprintf(stderr, "[perf] guest thread cpu ms/frame:%s\n", text.c_str());
}

void summary(PerfLog& p) {
    uint64_t frames = p.frame - p.frame_at_summary;
    thread_report(p, frames);
    double sum = 0, max = 0;
    for (double d : p.dt_ms)
        sum += d, max = std::max(max, d);
    // Frames over total time, not a mean of per-frame rates: 300 frames lasting 5000 ms in all
    // give 60 fps.
    double fps = sum > 0 ? kLogMsPerSecond * static_cast<double>(p.dt_ms.size()) / sum : 0;
    double p50 = percentile(p.dt_ms, 0.5), p95 = percentile(p.dt_ms, 0.95), p99 = percentile(p.dt_ms, 0.99);
    double b50 = percentile(p.busy_ms, 0.5), b95 = percentile(p.busy_ms, 0.95);
    std::fprintf(
        stderr,
        "[perf] frames %llu..%llu: %.1f fps, frame ms p50 %.2f p95 %.2f p99 %.2f max %.2f; main busy ms p50 "
        "%.2f p95 %.2f\n",
        static_cast<unsigned long long>(p.frame_at_summary + 1), static_cast<unsigned long long>(p.frame),
        fps, p50, p95, p99, max, b50, b95);
    std::fflush(stderr);
    p.frame_at_summary = p.frame;
    // Each summary covers only the frames since the one before.
    p.dt_ms.clear();
    p.busy_ms.clear();
    std::lock_guard<std::mutex> hold(p.file_lock);
    if (p.file) std::fflush(p.file);
}

void frame_line(PerfLog& p, int64_t t, uint64_t c) {
    p.frame++;
    double ms_per_tick = kLogMsPerSecond / p.qpc_frequency;
    double dt = static_cast<double>(t - p.last_t) * ms_per_tick;
    // Reads and clears in one step, so cycles added by another thread meanwhile count in the next
    // frame and are not lost.
    uint64_t excluded = p.excluded_cycles.exchange(0);
    uint64_t ran = c - p.last_c;
    // The test keeps the unsigned subtraction from wrapping. With 30 million cycles run, 6 million
    // excluded and 3 million per ms, busy is 8 ms.
    double busy = ran > excluded && p.tsc_per_ms > 0 ? static_cast<double>(ran - excluded) / p.tsc_per_ms : 0;
    double waits[PERF_WAIT_KINDS];
    for (int k = 0; k < PERF_WAIT_KINDS; k++) {
        uint64_t ticks = p.waits[k].exchange(0);
        waits[k] = p.tsc_per_ms > 0 ? static_cast<double>(ticks) / p.tsc_per_ms : 0;
    }
    std::string labelled;
    for (size_t i = 0; i < sizeof kLabelledWaits / sizeof kLabelledWaits[0]; i++)
        text_appendf(&labelled, " %s %.3f", kWaitLabels[i], waits[kLabelledWaits[i]]);
    // The address holds a pointer to the scene word, so two reads are needed; a null or unreadable
    // pointer logs scene 0.
    uint32_t scene_ptr = perf_guest_word(p.scene_pointer_addr);
    uint32_t scene = scene_ptr ? perf_guest_word(scene_ptr) : 0;
    {
        // The block releases the lock before summary(), which takes it again to flush. Once the
        // file is closed the line is skipped, but the times still feed the summaries.
        std::lock_guard<std::mutex> hold(p.file_lock);
        if (p.file)
            std::fprintf(p.file,
                         "f %llu e %.3f t %.2f dt %.3f cyc %.2f busy %.3f sem %.3f%s sim %u scene %08X\n",
                         static_cast<unsigned long long>(p.frame), wall_seconds(),
                         static_cast<double>(t - p.start_t) * ms_per_tick, dt,
                         static_cast<double>(ran) / kMillion, busy, waits[PERF_WAIT_FRAME_SEM],
                         labelled.c_str(), perf_guest_word(p.simulation_addr), scene);
    }
    p.dt_ms.push_back(dt);
    p.busy_ms.push_back(busy);
    if (p.frame % PERF_SUMMARY_FRAMES == 0) summary(p);
}

} // namespace

uint32_t perf_guest_word(uint32_t addr) {
    // The sum is made in 64 bits because 0xFFFFFFFE + 4 would wrap to 2 in 32 bits and pass the
    // check. Unreadable addresses yield 0.
    if (!vm_base || addr < VM_NULL_PAGE_END || uint64_t{addr} + sizeof(uint32_t) > vm_guest_top()) return 0;
    return vm_read32(addr);
}

bool perf_log_start(const char* path) {
    PerfLog& p = perf_log;
    // Set before the checks below, so the mapped addresses are valid even when no log is started.
    p.semaphore_addr = map_addr(PERF_FRAME_SEMAPHORE_ADDR);
    p.scene_pointer_addr = map_addr(PERF_SCENE_POINTER_ADDR);
    p.simulation_addr = map_addr(PERF_SIMULATION_ADDR);
    // The gate is asked only when a path was given.
    if (!path || !*path || !display_platform_slots.hook_feature_gate ||
        !display_platform_slots.hook_feature_gate(kFeature))
        return false;
    FILE* f = std::fopen(path, "w");
    if (!f) {
        std::fprintf(stderr, "[perf] cannot open %s\n", path);
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(p.file_lock);
        p.file = f;
    }
    // The file and the frequency are in place before the overrides are registered, because a flip
    // may arrive as soon as they are.
    p.qpc_frequency = static_cast<double>(lv2_qpc_frequency());
    hle_register_ctx(NID_SET_FLIP, "cellGcmSetFlip(perf)", flip_override);
    hle_register_ctx(NID_SET_WAIT_FLIP, "cellGcmSetWaitFlip(perf)", wait_flip_override);
    hle_register_ctx(NID_SET_WAIT_FLIP_UNSAFE, "cellGcmSetWaitFlipUnsafe(perf)", wait_flip_override);
    // A function-local static registers the handler once, however often a log is started.
    static bool at_exit = host_at_exit(perf_log_close);
    // An end at once (quit, a stuck game) still has the lines written so far.
    static bool flushed_at_exit = exit_writer_register("frame timing log", perf_log_flush);
    (void)at_exit;
    (void)flushed_at_exit;
    return true;
}

void perf_log_flip(PpuContext* ctx) {
    PerfLog& p = perf_log;
    int64_t t = lv2_qpc_now();
    uint64_t c = host_thread_cycles_self();
    uint64_t none = 0;
    // The exchange lets one thread claim the role even if several make their first flip together.
    // Flips of other threads are passed on without being timed.
    if (p.main_tid.load() == 0 && ctx->tid != 0 && p.main_tid.compare_exchange_strong(none, ctx->tid)) {
        p.tsc_per_ms = tsc_per_ms();
        std::fprintf(stderr, "[perf] frame log on, main thread %llu, TSC %.0f MHz\n",
                     static_cast<unsigned long long>(ctx->tid), p.tsc_per_ms / kUsPerMs);
        std::fflush(stderr);
        // Waits gathered before the log began would otherwise be charged to the first frame.
        for (auto& w : p.waits)
            w = 0;
        p.excluded_cycles = 0;
        // Taken again because the calibration above slept for 50 ms, which would count as part of
        // the first frame.
        t = p.start_t = lv2_qpc_now();
        c = host_thread_cycles_self();
    } else if (ctx->tid == p.main_tid.load()) {
        frame_line(p, t, c);
    }
    if (ctx->tid == p.main_tid.load()) {
        // These are the samples from entry, so frames join without gaps and the cost of writing
        // the line falls into the next frame.
        p.last_t = t;
        p.last_c = c;
    }
    // The real flip runs for any thread, after the bookkeeping; its result replaces the first
    // argument in r3.
    ctx->gpr[3] = cellGcmSetFlip(static_cast<uint32_t>(ctx->gpr[3]), static_cast<uint32_t>(ctx->gpr[4]));
}

void perf_log_flush() {
    std::lock_guard<std::mutex> hold(perf_log.file_lock);
    if (perf_log.file) std::fflush(perf_log.file);
}

void perf_log_close() {
    std::lock_guard<std::mutex> hold(perf_log.file_lock);
    if (!perf_log.file) return;
    std::fflush(perf_log.file);
    std::fclose(perf_log.file);
    // A second close finds null and returns, and later frames and flushes skip the file.
    perf_log.file = nullptr;
}
