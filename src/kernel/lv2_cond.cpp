// lv2 condition variables (system calls 105 to 110), each bound at creation to a kernel mutex.
// Waiters queue records on their own stacks; a signal marks records and wakes every sleeper, and
// only marked waiters leave.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/process/env.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_mutex.h"
#include "src/kernel/lv2_syscall.h"

namespace {

using Lock = std::unique_lock<std::mutex>;
using Clock = std::chrono::steady_clock;

// One guest id stands for one slot, so this is also the number of conditions that can exist at
// once. A create that finds no free slot answers EAGAIN.
constexpr int kCondSlots = 8192;
// This is 2^48 - 1 microseconds. The cap keeps the later arithmetic in range: an uncapped all-ones
// timeout plus 999 would wrap round to a wait of 0 ms.
constexpr uint64_t kLimitCapUs = 0xFFFFFFFFFFFFull;

// The record lives in the stack frame of sys_wait, so it has to be unlinked before that function
// returns, whatever ended the sleep.
struct CondWaiter {
    CondWaiter* next;
    int32_t signalled;
};

struct Lv2Cond {
    std::atomic<int32_t> active;
    uint32_t mutex_id;
    char name[8];
    CondWaiter* waiters; // arrival order
    std::condition_variable cv;
    std::mutex lock; // guards waiters and the records' signalled flags
};

Lv2Forever<Lv2Cond[kCondSlots]> g_cond_storage;
Lv2Cond (&g_lv2_conds)[kCondSlots] = g_cond_storage.value;
std::mutex g_cond_table_lock; // create and destroy
EnvSwitch g_synclog{"PS3_SYNCLOG", ENV_SET};
EnvSwitch g_synclog_alt{"WYLO_SYNCLOG", ENV_SET};

// Walks the links rather than the nodes, so an empty queue needs no case of its own. The caller
// holds the condition's lock.
void append(Lv2Cond* c, CondWaiter* w) {
    CondWaiter** at = &c->waiters;
    while (*at)
        at = &(*at)->next;
    *at = w;
}

void unlink(Lv2Cond* c, CondWaiter* w) {
    for (CondWaiter** at = &c->waiters; *at; at = &(*at)->next)
        if (*at == w) {
            *at = w->next;
            return;
        }
}

int64_t cond_sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t mutex_id = lv2_arg32(ctx, 4), attr = lv2_arg32(ctx, 5);
    Lv2Mutex* m = lv2_mutex_slot(mutex_id);
    if (!m || !m->active.load(std::memory_order_acquire)) return lv2_error(CELL_ESRCH);
    // Only the mutex id is stored, and each wait looks the mutex up again. An attribute address of
    // 0 leaves the name all zeros.
    Lv2Cond* c = lv2_take_free(g_lv2_conds, g_cond_table_lock, [&](Lv2Cond* c) {
        c->mutex_id = mutex_id;
        c->waiters = nullptr;
        std::memset(c->name, 0, sizeof c->name);
        if (attr) lv2_in_name8(attr + 8, c->name);
    });
    if (!c) return lv2_error(CELL_EAGAIN);
    uint32_t id = lv2_id_of(g_lv2_conds, c);
    lv2_out_be32(lv2_arg32(ctx, 3), id);
    if (g_synclog.on() || g_synclog_alt.on())
        std::fprintf(stderr, "[SYNC] cond_create id=%u name='%.8s' mutex=%u id_at=0x%08X lr=0x%08X\n", id,
                     c->name, mutex_id, lv2_arg32(ctx, 3), static_cast<uint32_t>(ctx->lr));
    return 0;
}

int64_t cond_sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> table(g_cond_table_lock); // a create's free-slot search reads `active`
    Lock held;
    Lv2Cond* c = lv2_lock_active(g_lv2_conds, lv2_arg32(ctx, 3), held);
    if (!c) return lv2_error(CELL_ESRCH);
    // A waiter stays queued until it has woken and unlinked itself, so a condition whose waiters
    // are marked but have not yet run is still busy.
    if (c->waiters) return lv2_error(CELL_EBUSY);
    c->active.store(0, std::memory_order_release);
    return 0;
}

void peek(uint32_t cond_id) {
    static const uint32_t addr = [] {
        const char* v = env_get("PS3_COND_PEEK");
        return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0u;
    }();
    if (!addr) return;
    uint32_t word = lv2_in_be32(addr);
    std::fprintf(stderr, "[PEEK] [0x%08X]=%u (0x%08X) at cond_wait(cond=%u)\n", addr, word, word, cond_id);
}

// The wait's limit in microseconds; 0 for none.
uint64_t wait_limit_us(uint64_t timeout) {
    if (timeout) return timeout < kLimitCapUs ? timeout : kLimitCapUs;
    // Applies only to waits without a timeout, and the variable is read once. A value of 5 gives
    // 5000, so such a wait ends with ETIMEDOUT after 5 ms; unset, zero or negative leaves it
    // unlimited.
    static const uint64_t spurious_us = [] {
        const char* v = env_get("PS3_COND_SPURIOUS_MS");
        long ms = v ? std::strtol(v, nullptr, 10) : 0;
        return ms > 0 ? static_cast<uint64_t>(ms) * 1000 : 0u;
    }();
    return spurious_us;
}

// Sleeps on the condition until the record is marked; ETIMEDOUT after the limit (whole ms).
int64_t sleep_until_signalled(Lv2Cond* c, Lock& held, CondWaiter* w, uint64_t limit_us) {
    if (!limit_us) {
        c->cv.wait(held, [w] { return w->signalled != 0; });
        return 0;
    }
    // Rounds up, so a short limit never becomes no wait at all: 1 us gives 1 ms and 1500 us gives
    // 2 ms. The deadline is fixed once, so wake-ups meant for other waiters do not extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds((limit_us + 999) / 1000);
    return c->cv.wait_until(held, deadline, [w] { return w->signalled != 0; }) ? 0
                                                                               : lv2_error(CELL_ETIMEDOUT);
}

// The condition's lock is held from before the mutex is given up until the thread sleeps. A
// signaller needs that lock, so no signal can fall between the release and the sleep.
int64_t sys_wait(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    peek(id);
    uint64_t limit = wait_limit_us(ctx->gpr[4]);
    Lock held;
    Lv2Cond* c = lv2_lock_active(g_lv2_conds, id, held);
    if (!c) return lv2_error(CELL_ESRCH);
    Lv2Mutex* m = lv2_mutex_slot(c->mutex_id);
    int32_t n;
    uint32_t mutex_generation;
    {
        Lock mutex_held(m->lock);
        if (!m->active) return lv2_error(CELL_ESRCH);
        // Only the owner may wait. The whole recursion depth is given up here, since one level
        // left over would keep other threads out of the mutex.
        if (m->owner != ctx->tid || m->count <= 0) return lv2_error(CELL_EPERM);
        mutex_generation = m->generation;
        n = m->count;
        m->owner = 0;
        m->count = 0;
        lv2_mutex_leave(m, n);
    }
    CondWaiter w{nullptr, 0};
    append(c, &w);
    int64_t start = sched_wait_begin();
    int64_t r = sleep_until_signalled(c, held, &w, limit);
    sched_wait_end(1, start);
    // Needed after a timeout as well as after a signal, and done while the lock is still held,
    // because signallers walk this list.
    unlink(c, &w);
    // Released before the mutex is taken back. A thread that owns the mutex and calls signal needs
    // this lock, and the two would otherwise block each other.
    held.unlock();
    Lock mutex_held(m->lock);
    // A mutex destroyed while the caller slept, even one made anew in its slot, is not taken back.
    if (m->generation != mutex_generation || !lv2_mutex_enter(m, mutex_held, n)) return lv2_error(CELL_ESRCH);
    // A timed-out wait also comes back owning the mutex, at its old depth: a count of 3 before the
    // wait is 3 again.
    m->owner = ctx->tid;
    m->count = n;
    return r;
}

int64_t signal(PpuContext* ctx, bool all) {
    Lock held;
    Lv2Cond* c = lv2_lock_active(g_lv2_conds, lv2_arg32(ctx, 3), held);
    if (!c) return lv2_error(CELL_ESRCH);
    bool marked = false;
    for (CondWaiter* w = c->waiters; w; w = w->next) {
        // Skipping marked records lets two signals in a row release two waiters, even if the first
        // has not run yet. With nobody queued, a signal leaves no trace for later waits.
        if (w->signalled) continue;
        w->signalled = 1;
        marked = true;
        if (!all) break;
    }
    // All waiters share one condition variable, so waking a single thread could pick an unmarked
    // one, which would sleep again while the marked one slept on.
    if (marked) c->cv.notify_all();
    return 0;
}

int64_t sys_signal(PpuContext* ctx, Lv2SyscallTable*) {
    return signal(ctx, false);
}
int64_t sys_signal_all(PpuContext* ctx, Lv2SyscallTable*) {
    return signal(ctx, true);
}

} // namespace

void lv2_register_cond(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_COND_CREATE, cond_sys_create},
        {SYS_COND_DESTROY, cond_sys_destroy},
        {SYS_COND_WAIT, sys_wait},
        {SYS_COND_SIGNAL, sys_signal},
        {SYS_COND_SIGNAL_ALL, sys_signal_all},
        {SYS_COND_SIGNAL_TO, sys_signal_all},
    };
    lv2_register_entries(t, kEntries);
}
