// The frame timing log's wait wrappers: on the main guest thread a wrapped call's time and cycles
// are added to its kind's total; on every other thread the call passes straight through.
#include "display/perf_log.h"
#include "host/thread.h"
#include "rsx/gcm_flip.h"
#include "src/core/syscall/syscall_numbers.h"

namespace {

struct WrappedCall {
    uint32_t number;
    PerfWait kind;
};
// The semaphore wait's kind is decided per call: the frame semaphore or another one.
constexpr WrappedCall kWrapped[PERF_WRAPPED_CALLS] = {
    {SYS_SEMAPHORE_WAIT, PERF_WAIT_SEM},     {SYS_COND_WAIT, PERF_WAIT_COND},
    {SYS_LWCOND_WAIT, PERF_WAIT_LWCOND},     {SYS_MUTEX_LOCK, PERF_WAIT_MUTEX},
    {SYS_EVENT_QUEUE_RECEIVE, PERF_WAIT_EQ}, {SYS_TIMER_USLEEP, PERF_WAIT_SLEEP},
};

bool on_main_thread(const PpuContext* ctx) {
    uint64_t main = perf_log.main_tid.load(std::memory_order_relaxed);
    return main != 0 && ctx->tid == main;
}

template <typename T> void add_relaxed(std::atomic<T>& total, T v) {
    total.store(total.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

// Times `call` on the main thread into `kind`: its counter ticks (made milliseconds at the flip,
// with the rate measured once) and the thread's cycles in it, both from one stretch.
template <typename Call> auto timed(PerfWait kind, Call call) {
    HostThreadStretch start = host_thread_stretch_begin();
    auto result = call();
    uint64_t ticks = 0, cycles = 0;
    host_thread_stretch_end(start, &ticks, &cycles);
    // Only the main thread adds, and it also takes the totals at its flips: a plain load and store
    // of each (no locked add) cannot lose a sum, and other threads still read whole values.
    add_relaxed(perf_log.waits[kind], ticks);
    add_relaxed(perf_log.excluded_cycles, cycles);
    return result;
}

// Flattened: the stretch's two counter reads are the wrapper's whole cost, and the calls around
// them added a third to that (a receive of a waiting event costs about three such reads). Out of
// line, so that other threads pass through without this one's register saves.
template <int I> [[gnu::flatten, gnu::noinline]] int64_t timed_on_main(PpuContext* ctx, Lv2SyscallTable* table) {
    PerfWait kind = kWrapped[I].kind;
    if (kWrapped[I].number == SYS_SEMAPHORE_WAIT)
        kind = static_cast<uint32_t>(ctx->gpr[3]) == perf_guest_word(perf_log.semaphore_addr)
                   ? PERF_WAIT_FRAME_SEM
                   : PERF_WAIT_SEM;
    return timed(kind, [&] { return perf_log.saved[I](ctx, table); });
}

template <int I> int64_t wrapped(PpuContext* ctx, Lv2SyscallTable* table) {
    if (!on_main_thread(ctx)) return perf_log.saved[I](ctx, table);
    return timed_on_main<I>(ctx, table);
}

constexpr Lv2SyscallHandler kWrappers[PERF_WRAPPED_CALLS] = {wrapped<0>, wrapped<1>, wrapped<2>,
                                                             wrapped<3>, wrapped<4>, wrapped<5>};

Lv2SyscallTable* g_wrapped_table = nullptr;

} // namespace

void perf_log_wrap_syscalls(Lv2SyscallTable* table) {
    if (g_wrapped_table) return;
    g_wrapped_table = table;
    for (int i = 0; i < PERF_WRAPPED_CALLS; i++) {
        perf_log.saved[i] = table->entry[kWrapped[i].number];
        table->entry[kWrapped[i].number] = kWrappers[i];
    }
}

void perf_log_syscalls_filled() {
    if (perf_log.file) perf_log_wrap_syscalls(&lv2_syscall_table);
}

void perf_log_wait_flip(PpuContext* ctx) {
    if (!on_main_thread(ctx)) {
        cellGcmSetWaitFlip();
    } else {
        timed(PERF_WAIT_FLIP, [] {
            cellGcmSetWaitFlip();
            return 0;
        });
    }
    ctx->gpr[3] = 0;
}

void perf_log_reset() {
    if (g_wrapped_table)
        for (int i = 0; i < PERF_WRAPPED_CALLS; i++)
            g_wrapped_table->entry[kWrapped[i].number] = perf_log.saved[i];
    g_wrapped_table = nullptr;
    perf_log_close();
    perf_log.main_tid = 0;
    perf_log.frame = perf_log.frame_at_summary = 0;
    for (auto& w : perf_log.waits)
        w = 0;
    perf_log.excluded_cycles = 0;
    perf_log.dt_ms.clear();
    perf_log.busy_ms.clear();
    for (PerfThreadSeen& t : perf_log.threads)
        t = {};
}
