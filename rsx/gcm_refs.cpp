/*
 * Carries SET_REFERENCE values from the walker to the guest and brings a full command ring back to
 * its start. Values enter a ring in gcm_state through gcm_fence_push and leave one at a time
 * through gcm_publish_ref, both under ref_lock; a guest poll publishes one and, when none is left,
 * may kick the walker for more. cellGcm_fifo_recycle runs on the guest thread whose ring is full:
 * it links the end to the start, moves put, then waits on walked_get_ea for the walker. The wait
 * has two modes, which the statistics here compare.
 */
#include "rsx/gcm_refs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "host/process.h"

#include "rsx/fifo_walker.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_io.h"
#include "rsx/gcm_kick.h"
#include "rsx/gcm_services.h"
#include "rsx/gcm_state.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/kernel/lv2_time.h"
#include "src/kernel/lv2_time_units.h"

std::atomic<uint64_t> gcm_publish_ref_count{0};

namespace {

constexpr int64_t kPollsPerSecond = 5000; // a poll publishes at most every 200 us
// Rounds of about 1 ms each, so a walker that never arrives holds the guest thread for about two
// seconds or somewhat longer, not forever.
constexpr uint32_t kRecycleRounds = 2000;
constexpr uint32_t kAcquireWindow = 0x20000;
constexpr uint32_t kStatSamples = 64, kStatEvery = 40;
constexpr int kOverflowLogs = 4, kRefPubLogs = 24, kStallLogs = 4;

enum RecycleMode : int64_t { RECYCLE_POLL = 0, RECYCLE_WAKE = 1, RECYCLE_ALTERNATE = 2 };

EnvSwitch g_kick_always{"PS3_GCM_KICK_ALWAYS", ENV_FIRST_1};
EnvSwitch g_reflog{"GCM_REFLOG", ENV_SET};
EnvSwitch g_refpub{"GCM_REFPUB", ENV_SET};
EnvSwitch g_blinkdbg{"PRISMOTE_BLINKDBG", ENV_SET};
EnvSwitch g_recdbg{"GCM_RECDBG", ENV_SET};
std::atomic<int> g_overflow_logs{0}, g_refpub_logs{0}, g_stall_logs{0};
int64_t g_last_poll_qpc; // under ref_lock

// Wait times of the two recycle modes (index 0 woken by the walker, 1 polling).
struct RecycleStats {
    std::mutex lock;
    uint32_t wraps = 0;
    float samples[2][kStatSamples] = {};
    uint32_t count[2] = {};
    double sum[2] = {};
    // Works on a copy because nth_element reorders its input. With an even number of samples it
    // gives the upper of the middle two: of 4 samples, the third smallest. The caller holds the
    // lock.
    float median(int mode) const {
        uint32_t n = std::min(count[mode], kStatSamples);
        if (!n) return 0;
        float sorted[kStatSamples];
        std::copy(samples[mode], samples[mode] + n, sorted);
        std::nth_element(sorted, sorted + n / 2, sorted + n);
        return sorted[n / 2];
    }
    double mean(int mode) const { return count[mode] ? sum[mode] / count[mode] : 0; }
};
RecycleStats g_stats;

// The environment is read once, on the first call; later changes to it have no effect.
int64_t recycle_mode() {
    static const int64_t mode = gcm_env_number("PS3_GCM_RECYCLE_WAKE", RECYCLE_WAKE);
    return mode;
}

// Both counters run freely and are reduced modulo 4096 only when a slot is addressed, so equal
// means empty and a difference of 4096 means full. The caller holds ref_lock.
bool ring_empty() {
    return gcm_state.ref_read == gcm_state.ref_write;
}

uint32_t control(uint32_t offset) {
    return vm_load_raw<uint32_t>(gcm_inject(offset));
}
unsigned long tid() {
    return static_cast<unsigned long>(host_thread_id());
}

// The walker is blocked on an acquire outside the ring's first stretch: it will not reach the
// start until the title releases it, so the guest thread must not wait for it.
bool walker_blocked_elsewhere(bool begin_mapped, uint32_t io_begin) {
    GcmState& g = gcm_state;
    if (!begin_mapped || !g.pending_acquire_addr.get()) return false;
    uint32_t get = g.walker_get.get();
    // The unsigned difference also catches a get below the start: with io_begin 0x100000, get
    // 0x110000 gives 0x10000 and is inside the stretch, while get 0xFF000 wraps to 0xFFFFF000 and
    // is outside.
    return get - io_begin >= kAcquireWindow;
}

void record_wait(bool woken, double ms) {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    int mode = woken ? 0 : 1;
    // The newest 64 waits overwrite the oldest, so the median follows recent wraps while sum and
    // count, and with them the mean, cover the whole run.
    g_stats.samples[mode][g_stats.count[mode] % kStatSamples] = static_cast<float>(ms);
    g_stats.count[mode]++;
    g_stats.sum[mode] += ms;
    if (recycle_mode() == RECYCLE_ALTERNATE && g_stats.wraps % kStatEvery == 0)
        std::printf(
            "[gcm-recycle] %u ring wraps: the guest thread waited median %.2f / %.2f ms, mean %.2f / %.2f "
            "(woken by the walker / Sleep(1))%c",
            g_stats.wraps, static_cast<double>(g_stats.median(0)), static_cast<double>(g_stats.median(1)),
            g_stats.mean(0), g_stats.mean(1), '\n');
}

// Whether this wrap waits on the walker (else it polls), and counts it.
bool this_wrap_wakes() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    uint32_t wrap = g_stats.wraps++;
    int64_t mode = recycle_mode();
    // When alternating, even wraps poll and odd ones are woken, so the first wrap polls. Any mode
    // number other than 0 and 2 means woken.
    return mode == RECYCLE_ALTERNATE ? wrap % 2 == 1 : mode != RECYCLE_POLL;
}

} // namespace

void gcm_fence_push(uint32_t value, uint32_t io) {
    GcmState& g = gcm_state;
    if (g_reflog.on()) std::printf("[refq] drained fence 0x%X at getoff=%08X\n", value, io);
    std::lock_guard<std::mutex> hold(g.ref_lock);
    // A full ring gives up its oldest slot before the write: with read 0 and write 4096, read
    // becomes 1 and the new value lands in slot 0.
    if (g.ref_write - g.ref_read >= GCM_REF_RING) {
        g.ref_read++;
        if (report_turn(g_overflow_logs, kOverflowLogs))
            std::printf("[cellGcmSys] fence queue overflow -- oldest dropped\n");
    }
    g.ref_ring[g.ref_write % GCM_REF_RING] = value;
    g.ref_write++;
}

void gcm_publish_ref() {
    GcmState& g = gcm_state;
    // With nothing queued the ref word keeps the value published last.
    if (ring_empty()) return;
    uint32_t value = g.ref_ring[g.ref_read % GCM_REF_RING];
    uint32_t at = gcm_inject(GCM_CONTROL_REF);
    hle_store_be32(at, value);
    g.ref_read++;
    uint64_t n = gcm_publish_ref_count.fetch_add(1) + 1;
    if (g_refpub.on() && report_turn(g_refpub_logs, kRefPubLogs))
        std::printf("[refpub] t=%lluus #%lu wrote 0x%08X -> readback 0x%08X\n",
                    static_cast<unsigned long long>(gcm_time_us()), static_cast<unsigned long>(n), value,
                    vm_load_raw<uint32_t>(at));
}

void cellGcm_ref_on_poll() {
    GcmState& g = gcm_state;
    // A guest poll never blocks here: if another thread is pushing or publishing, this poll goes
    // on with the word as it stands.
    std::unique_lock<std::mutex> hold(g.ref_lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    int64_t now = lv2_qpc_now();
    // Polls closer together than 1/5000 s do nothing. At a 10 MHz counter that is 2000 ticks. The
    // time is noted below even when the ring was empty, so this also limits how often polls kick
    // the walker.
    if (now - g_last_poll_qpc < lv2_qpc_frequency() / kPollsPerSecond) return;
    gcm_publish_ref();
    g_last_poll_qpc = now;
    bool empty = ring_empty();
    // Released before the kick, because gcm_fence_push takes this same non-recursive lock.
    hold.unlock();
    if (!empty) return;
    // The walker has nothing to gain from a kick while a flip is held or when it has already
    // reached put.
    bool idle = g.flip_held.get() || control(GCM_CONTROL_PUT) == g.walker_get.get();
    if (g_kick_always.on() || !idle) gcm_kick();
}

void cellGcm_fifo_recycle(uint32_t context) {
    GcmState& g = gcm_state;
    // Offsets 0 to 11 of the context hold the begin, end and current words. The 64-bit sum keeps
    // an address near 4 GB from wrapping past the test.
    if (context < VM_NULL_PAGE_END || uint64_t{context} + 12 > vm_guest_top()) return;
    uint32_t begin = vm_read32(context + GCM_CTX_BEGIN), current = vm_read32(context + GCM_CTX_CURRENT);
    // The ring must hold at least something, and the word at current must be writable, as the jump
    // goes there.
    if (!(begin < current) || begin < VM_NULL_PAGE_END || uint64_t{current} + 4 > vm_guest_top()) return;
    if (g_blinkdbg.on()) std::printf("[RECYCLE] ring wrap: current=0x%08X -> begin=0x%08X\n", current, begin);
    if (g_recdbg.on())
        std::printf("[REC>] tid=%lu begin=%08X cur=%08X put=%08X get=%08X drained=%08X\n", tid(), begin,
                    current, control(GCM_CONTROL_PUT), g.walker_get.get(), g.walked_get_ea.get());
    uint32_t io_begin = 0;
    bool mapped = gcm_ea_to_io(begin, &io_begin);
    if (mapped) {
        // The jump is stored before put moves: once put changes, the walker may run up to current
        // and must find the way back to the start there.
        hle_store_be32(current, fifo_jump(io_begin));
        hle_store_be32(gcm_inject(GCM_CONTROL_PUT), io_begin);
    }
    bool wake = this_wrap_wakes();
    auto start = std::chrono::steady_clock::now();
    uint32_t rounds = 0;
    for (; rounds < kRecycleRounds; rounds++) {
        // Read once, then both tested and handed to the wait, so a change that comes between the
        // test and the wait ends the wait at once.
        uint32_t seen = g.walked_get_ea.get();
        if (seen == begin || walker_blocked_elsewhere(mapped, io_begin)) break;
        if (wake)
            gcm_wait_change(g.walked_get_wait, g.walked_get_ea, seen, std::chrono::milliseconds(1));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    record_wait(wake,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (rounds == kRecycleRounds && report_turn(g_stall_logs, kStallLogs))
        std::printf("[cellGcmSys] fifo recycle: drain stalled (drained=0x%08X begin=0x%08X)\n",
                    g.walked_get_ea.get(), begin);
    // Only now may the title write from the start again; earlier it could overwrite commands the
    // walker had not read. This also happens when the wait was cut short.
    hle_store_be32(context + GCM_CTX_CURRENT, begin);
    if (g_recdbg.on())
        std::printf("[REC<] tid=%lu cur-now=%08X put=%08X get=%08X drained=%08X spins=%d\n", tid(),
                    vm_read32(context + GCM_CTX_CURRENT), control(GCM_CONTROL_PUT), g.walker_get.get(),
                    g.walked_get_ea.get(), static_cast<int>(rounds));
}
