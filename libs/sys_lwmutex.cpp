/*
 * Gives guest threads recursive mutexes by pairing two words of guest memory with a host lock. A
 * lock request first compares the owner word with the caller's thread id and just raises the count
 * on a match; otherwise it tries the host lock and, if allowed, waits on it. Owner and count are
 * written after the host lock is won and cleared before it is let go, so they change hands under
 * its protection. Optional traces ride along: the host entry remembers who took the lock and when,
 * and a release reports long holds.
 */
#include "libs/sys_lwmutex.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "libs/hle_overrides.h"
#include "libs/lwm_host.h"
#include "rsx/gcm_refs.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_time.h"
#include "libs/hle_args.h"

namespace {

constexpr int kBlockLines = 40;
constexpr long long kCountEvery = 50000;
constexpr long long kCountFirst = 24;
// The largest wait that still rounds to LWM_LONGEST_WAIT_MS: (4294967294000 + 999) / 1000 =
// 4294967294. One microsecond more would round to 0xFFFFFFFF.
constexpr uint64_t kLongestTimeoutUs = 4294967294999ull - 999;
constexpr int64_t kLongHoldUs = 100000;
constexpr uint32_t kScanBytes = 0x3000;
// From this address on, sp + kScanBytes no longer fits 32 bits, and the end of the scan would wrap
// round to a small number.
constexpr uint32_t kScanLimit = 0xFFFFD000;
constexpr uint32_t kCodeLow = 0x10000, kCodeHigh = 0x8FFFFF;
constexpr int kScanValues = 48;
constexpr size_t kScanLine = 1600;

bool trace_read() { return env_get("PS3_LWMUTEX_TRACE") != nullptr; }
bool tracing() { return env_cached<bool, trace_read>(); }
std::atomic<uint64_t> g_created{0}, g_destroyed{0};
std::atomic<int> g_contended[2];  // per mode: semaphore, fast

// Whole seconds and the rest are scaled apart, because t * 1000000 could overflow on a large
// counter. With f = 10000000 and t = 25000005: 2 * 1000000 + 5000005 * 1000000 / f = 2500000.
int64_t now_us() {
    int64_t t = lv2_qpc_now(), f = lv2_qpc_frequency();
    return t / f * 1000000 + t % f * 1000000 / f;
}

// Counts a create or destroy; true when LWM_COUNT asks for its line.
bool counted(std::atomic<uint64_t>& counter, long long* n) {
    *n = static_cast<long long>(++counter);
    // The counter has already moved on, so the printed numbers stay true totals whatever LWM_COUNT
    // says. Lines come for 1 to 24, then for 50000, 100000 and so on.
    return env_get("LWM_COUNT") && (*n <= kCountFirst || *n % kCountEvery == 0);
}

void note_holder(LwmHostEntry* e, uint32_t tid) {
    if (!tracing()) return;
    // These fields feed the trace lines and decide nothing about the lock, so relaxed order is
    // enough.
    e->holder_tid.store(tid, std::memory_order_relaxed);
    e->hold_start_us.store(now_us(), std::memory_order_relaxed);
    e->hold_start_fences.store(static_cast<int64_t>(gcm_publish_ref_count.load(std::memory_order_relaxed)),
                               std::memory_order_relaxed);
    e->hold_start_cpu_us.store(lv2_thread_cpu_time_us(tid), std::memory_order_relaxed);
}

void take_record(uint32_t record, uint32_t tid) {
    lwm_set_word(record, LWM_OWNER, tid);
    lwm_set_word(record, LWM_RECURSION, 1);
}

// Code-like words on the caller's guest stack, for the long-hold report.
std::string stack_code_words(uint32_t sp) {
    char text[kScanLine];
    int at = std::snprintf(text, sizeof text, "[LWM-CONVOY]   holder-bt sp=0x%08X codeptrs:", sp);
    if (sp < kScanLimit) {
        uint32_t last = 0;
        int values = 0;
        for (uint32_t a = sp; a < sp + kScanBytes && values < kScanValues; a += 4) {
            uint32_t w = vm_read32(a);
            // Skips a word equal to the last one printed, so that a run of one value does not use
            // up the 48 places.
            if (w < kCodeLow || w > kCodeHigh || w == last) continue;
            if (at + 10 >= static_cast<int>(sizeof text)) break;
            at += std::snprintf(text + at, sizeof text - at, " %08X", w);
            last = w;
            values++;
        }
    }
    return text;
}

void report_release(PpuContext* ctx, LwmHostEntry* e, uint32_t record) {
    if (!tracing()) return;
    uint32_t holder = e->holder_tid.load(std::memory_order_relaxed);
    // Zero means that no traced acquire is on record, so there is no start time to measure from.
    if (!holder) return;
    int64_t hold = now_us() - e->hold_start_us.load(std::memory_order_relaxed);
    if (hold > kLongHoldUs) {
        int64_t fences = static_cast<int64_t>(gcm_publish_ref_count.load(std::memory_order_relaxed)) -
                         e->hold_start_fences.load(std::memory_order_relaxed);
        int64_t cpu_then = e->hold_start_cpu_us.load(std::memory_order_relaxed), cpu_now = lv2_thread_cpu_time_us(holder);
        // A reading of 0 on either side counts as unknown: cpu becomes -1 and the percentage
        // prints as -1 too.
        int64_t cpu = cpu_then && cpu_now ? cpu_now - cpu_then : -1;
        std::fprintf(stderr,
                     "[LWM-CONVOY] tid=%ld RELEASES lwm=0x%08X after holding %lldus (LONG HOLD) fences=%lld "
                     "cpu=%lldus (%.0f%% cpu-bound) last-hle-from=0x%08X\n",
                     static_cast<long>(holder), record, static_cast<long long>(hold), static_cast<long long>(fences),
                     static_cast<long long>(cpu), cpu < 0 ? -1.0 : cpu * 100.0 / static_cast<double>(hold),
                     lv2_thread_last_caller(holder));
        std::fprintf(stderr, "%s\n", stack_code_words(hle_u32(ctx->gpr[1])).c_str());
        std::fflush(stderr);
    }
    e->holder_tid.store(0, std::memory_order_relaxed);
}

// The contended path: waits for the lock with the traces around it. False when the time-out passed.
bool wait_for_lock(LwmHostEntry* e, uint32_t record, uint32_t tid, uint64_t timeout_us) {
    int n = ++g_contended[lwm_fast_mode()];
    unsigned long long t = tid;
    // The same n gates the LWM-GOT line below, so a wait that printed its start also prints its
    // success, even if others have raised the counter since.
    if (n <= kBlockLines)
        std::fprintf(stderr, "[LWM-BLOCK] tid=%llu lwm=0x%08X owner=%u recur=%u tmo=%lluus\n", t, record,
                     lwm_word(record, LWM_OWNER), lwm_word(record, LWM_RECURSION),
                     static_cast<unsigned long long>(timeout_us));
    bool trace = tracing();
    int64_t start = now_us();
    if (trace) {
        int64_t since = e->hold_start_us.load(std::memory_order_relaxed);
        uint32_t holder = e->holder_tid.load(std::memory_order_relaxed);
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu BLOCKs lwm=0x%08X -> held-by-tid=%ld for %lldus (guest-owner=%u)\n",
                     t, record, static_cast<long>(holder), static_cast<long long>(holder ? start - since : 0),
                     lwm_word(record, LWM_OWNER));
        std::fflush(stderr);
    }
    if (!lwm_acquire(e, lwm_timeout_ms(timeout_us))) {
        if (trace)
            std::fprintf(stderr, "[LWM-CONVOY] tid=%llu TIMED-OUT on lwm=0x%08X after %lldus (ETIMEDOUT, retry)\n", t,
                         record, static_cast<long long>(now_us() - start));
        return false;
    }
    if (trace)
        std::fprintf(stderr, "[LWM-CONVOY] tid=%llu ACQUIRED lwm=0x%08X after waiting %lldus\n", t, record,
                     static_cast<long long>(now_us() - start));
    if (n <= kBlockLines) std::fprintf(stderr, "[LWM-GOT] tid=%llu lwm=0x%08X\n", t, record);
    return true;
}

// Lock and trylock: the caller's own mutex counts one more; otherwise the host lock decides.
void lock(PpuContext* ctx, bool wait) {
    uint32_t record = hle_u32(ctx->gpr[3]), tid = hle_guest_tid(ctx);
    if (!lwm_record_ok(record)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    uint32_t recursion = lwm_word(record, LWM_RECURSION);
    // A count of 0 means the record is not held, whatever the owner word says, so such a caller
    // goes to the host lock like any other.
    if (lwm_word(record, LWM_OWNER) == tid && recursion != 0) {
        lwm_set_word(record, LWM_RECURSION, recursion + 1);
        ctx->gpr[3] = 0;
        return;
    }
    LwmHostEntry* e = lwm_host_entry(record);
    // Trylock stops at !wait, so r4 is read as a time-out for the waiting form alone. From here on
    // the host lock is held, which note_holder and take_record rely on.
    if (!lwm_try_acquire(e) && (!wait || !wait_for_lock(e, record, tid, ctx->gpr[4]))) {
        ctx->gpr[3] = CELL_ETIMEDOUT;
        return;
    }
    note_holder(e, tid);
    take_record(record, tid);
    ctx->gpr[3] = 0;
}

} // namespace

uint32_t lwm_timeout_ms(uint64_t us) {
    // A short wait must not round down to 0, which would mean no limit: 1 us gives 1 ms, 1000 us
    // gives 1 ms and 1001 us gives 2 ms.
    if (us == 0) return LWM_NO_LIMIT;
    return us > kLongestTimeoutUs ? LWM_LONGEST_WAIT_MS : static_cast<uint32_t>((us + 999) / 1000);
}

void sys_lwmutex_create(PpuContext* ctx) {
    uint32_t record = hle_u32(ctx->gpr[3]), attribute = hle_u32(ctx->gpr[4]);
    long long n;
    if (counted(g_created, &n))
        std::fprintf(stderr, "[LWM] create #%lld lwm=0x%08X attr=0x%08X\n", n, record, attribute);
    // Both addresses are checked before the first write, so a refused create leaves the record as
    // it was.
    if (!lwm_record_ok(record) || (attribute && !vm_in_guest_space(attribute, 4))) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    static constexpr LwmRecord kZeroed[] = {LWM_OWNER, LWM_WAITER, LWM_RECURSION, LWM_SLEEP_QUEUE, LWM_LAST};
    for (LwmRecord at : kZeroed) lwm_set_word(record, at, 0);
    lwm_set_word(record, LWM_ATTRIBUTE, attribute ? vm_read32(attribute) : 0);
    // The host lock is found by address, so a new mutex may meet the entry of an earlier one at
    // the same place. It has to start out free.
    lwm_release(lwm_host_entry(record));
    ctx->gpr[3] = 0;
}

void sys_lwmutex_destroy(PpuContext* ctx) {
    long long n;
    if (counted(g_destroyed, &n))
        std::fprintf(stderr, "[LWM] destroy #%lld lwm=0x%08X r4=0x%08X r5=0x%08X\n", n, hle_u32(ctx->gpr[3]),
                     hle_u32(ctx->gpr[4]), hle_u32(ctx->gpr[5]));
    // Neither the record nor the host entry is touched here; the next create at this address
    // resets both.
    ctx->gpr[3] = 0;
}

void sys_lwmutex_lock(PpuContext* ctx) { lock(ctx, true); }
void sys_lwmutex_trylock(PpuContext* ctx) { lock(ctx, false); }

void sys_lwmutex_unlock(PpuContext* ctx) {
    uint32_t record = hle_u32(ctx->gpr[3]);
    if (!lwm_record_ok(record)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    uint32_t recursion = lwm_word(record, LWM_RECURSION);
    ctx->gpr[3] = 0;
    // An inner unlock only lowers the count, for example from 2 to 1, and the host lock stays with
    // the caller.
    if (recursion >= 2) {
        lwm_set_word(record, LWM_RECURSION, recursion - 1);
        return;
    }
    // The words are cleared and the hold reported while the host lock is still held. After
    // lwm_release another thread may write its own id and start time, which late stores from here
    // would wipe out.
    lwm_set_word(record, LWM_RECURSION, 0);
    lwm_set_word(record, LWM_OWNER, 0);
    LwmHostEntry* e = lwm_host_entry(record);
    report_release(ctx, e, record);
    lwm_release(e);
}
