// The kernel side of lightweight mutexes and conditions (system calls 95 to 99, 111 to 113 and
// 115 to 117): sleep queues that an unlock or a signal hands the lock over through. One
// lightweight lock serialises both tables; each waiter sleeps on a condition variable of its own.
// A mutex's id, its unlock signal and the number of its queued waiters share one atomic word, so
// that an unlock nobody waits for and the lock that takes it need not take the lightweight lock.
#include "src/kernel/lv2_lwsync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kLwSlots = 1024;
constexpr uint32_t kMutexPrefix = 0x95000000, kCondPrefix = 0x97000000;
constexpr uint32_t kDestroyPending = 0x80000000;
constexpr uint64_t kAnyThread = 0xFFFFFFFF;

struct LwSyncWaiter {
    LwSyncWaiter* next;
    uint64_t tid;
    int32_t result;
    int32_t signalled;
    std::condition_variable cv;
};

// LwMutex::state: the mutex's id in the high half (0 while the slot is free); in the low half the
// unlock signal (an unlock that found nobody, or one with busy) and above it the number of queued
// waiters. Every change compares the id with the rest, so a call that found the mutex before a
// destroy and a create in its slot cannot act on the new one.
constexpr uint64_t kSignalUnlocked = 1, kSignalBusy = 2, kSignalMask = 3, kQueuedOne = 4;

uint32_t id_in(uint64_t state) {
    return static_cast<uint32_t>(state >> 32);
}
uint32_t queued_in(uint64_t state) {
    return static_cast<uint32_t>(state) >> 2;
}

struct LwMutex {
    std::atomic<int32_t> active; // active and id: changed under the lightweight lock, read without
    std::atomic<uint32_t> id;
    int32_t protocol;
    std::atomic<uint64_t> state;
    uint32_t busy;
    LwSyncWaiter* waiters; // changed with the queued count, under the lightweight lock
};

struct LwCond {
    std::atomic<int32_t> active;
    std::atomic<uint32_t> id;
    int32_t protocol;
    uint32_t mutex_id;
    uint32_t busy;
    LwSyncWaiter* waiters;
};

std::mutex g_lw_lock; // the lightweight lock
Lv2Forever<std::condition_variable> g_drained_storage;
std::condition_variable& g_drained = g_drained_storage.value; // destroy waits here for busy to drain
LwMutex g_mutexes[kLwSlots];
LwCond g_lw_conds[kLwSlots];
uint32_t g_mutex_counter = 1, g_cond_counter = 1;

// Also asked without the lightweight lock (the mutex fast paths): active and id are read whole.
template <typename T> T* valid(T (&table)[kLwSlots], uint32_t prefix, uint32_t id) {
    if ((id & 0xFF000000) != prefix) return nullptr;
    T* s = &table[id & 0x3FF];
    bool live = s->active.load(std::memory_order_acquire) && s->id.load(std::memory_order_relaxed) == id;
    return live ? s : nullptr;
}
LwMutex* valid_mutex(uint32_t id) {
    return valid(g_mutexes, kMutexPrefix, id);
}
// The slot an id names, live or not: the lock-free paths judge the id by the state word alone.
LwMutex* mutex_slot(uint32_t id) {
    return (id & 0xFF000000) == kMutexPrefix ? &g_mutexes[id & 0x3FF] : nullptr;
}
LwCond* valid_cond(uint32_t id) {
    return valid(g_lw_conds, kCondPrefix, id);
}

void enqueue(LwSyncWaiter** list, LwSyncWaiter* w) {
    w->next = nullptr;
    while (*list)
        list = &(*list)->next;
    *list = w;
}

bool unlink(LwSyncWaiter** list, LwSyncWaiter* w) {
    for (; *list; list = &(*list)->next)
        if (*list == w) {
            *list = w->next;
            return true;
        }
    return false;
}

// Protocol 2 wakes the waiter of the lowest priority value (first on ties); others the head.
LwSyncWaiter* choose(LwSyncWaiter** list, int32_t protocol) {
    LwSyncWaiter** best = list;
    if (protocol == 2)
        for (LwSyncWaiter** at = list; *at; at = &(*at)->next)
            if (lv2_thread_priority((*at)->tid) < lv2_thread_priority((*best)->tid)) best = at;
    LwSyncWaiter* w = *best;
    if (w) *best = w->next;
    return w;
}

void wake(LwSyncWaiter* w, int32_t result) {
    if (result) w->result = result;
    w->signalled = 1;
    w->cv.notify_one();
}

// Sleeps with the lightweight lock released until signalled; false when the timeout passed.
bool wait_signalled(LwSyncWaiter* w, Lock& held, uint64_t timeout) {
    int64_t start = sched_wait_begin();
    bool signalled = true;
    if (timeout) {
        signalled =
            lv2_wait_until(w->cv, held, lv2_deadline_from_us(timeout), [w] { return w->signalled != 0; });
    } else {
        uint16_t tag = static_cast<uint16_t>(w->tid);
        sched_trace_tid(17, 0, tag);
        w->cv.wait(held, [w] { return w->signalled != 0; });
        sched_trace_tid(18, 0, tag);
    }
    sched_wait_end(1, start);
    return signalled;
}

// Takes the first free slot at or after the counter, reset; null when all are taken.
template <typename T> T* take_slot(T (&table)[kLwSlots], uint32_t& counter, uint32_t prefix) {
    for (int tries = 0; tries < kLwSlots; tries++) {
        uint32_t c = counter++;
        T* s = &table[c & 0x3FF];
        if (s->active) continue;
        s->busy = 0;
        s->waiters = nullptr;
        s->id.store(prefix + (c & 0xFFFF), std::memory_order_relaxed);
        s->active.store(1, std::memory_order_release);
        return s;
    }
    return nullptr;
}

// The remembered unlock of mutex `id`, taken: true and the lock's answer (0, or EBUSY after an
// unlock with busy) when there was one.
bool take_signal(LwMutex* m, uint32_t id, int64_t* result) {
    uint64_t s = m->state.load();
    while (id_in(s) == id && (s & kSignalMask))
        if (m->state.compare_exchange_weak(s, s & ~kSignalMask)) {
            *result = s & kSignalUnlocked ? 0 : lv2_error(CELL_EBUSY);
            return true;
        }
    return false;
}

// Remembers an unlock of mutex `id` when nobody is queued; false when there is a waiter to hand
// the lock to, or the mutex is gone.
bool remember_unlock(LwMutex* m, uint32_t id, uint64_t bit) {
    uint64_t s = m->state.load();
    while (id_in(s) == id && !queued_in(s))
        if (m->state.compare_exchange_weak(s, s | bit)) return true;
    return false;
}

// Under the lightweight lock: the waiter queued on the mutex unless an unlock is remembered, in
// one step with the unlocks that do not take the lock.
bool queue_unless_signalled(LwMutex* m, LwSyncWaiter* w, int64_t* result) {
    uint64_t s = m->state.load();
    for (;;) {
        if (s & kSignalMask) {
            if (m->state.compare_exchange_weak(s, s & ~kSignalMask)) break;
            continue;
        }
        if (m->state.compare_exchange_weak(s, s + kQueuedOne)) {
            enqueue(&m->waiters, w);
            return true;
        }
    }
    *result = s & kSignalUnlocked ? 0 : lv2_error(CELL_EBUSY);
    return false;
}

void queue_on_mutex(LwMutex* m, LwSyncWaiter* w) {
    m->state += kQueuedOne;
    enqueue(&m->waiters, w);
}

LwSyncWaiter* take_from_mutex(LwMutex* m) {
    LwSyncWaiter* w = choose(&m->waiters, m->protocol);
    if (w) m->state -= kQueuedOne;
    return w;
}

bool unlink_from_mutex(LwMutex* m, LwSyncWaiter* w) {
    if (!unlink(&m->waiters, w)) return false;
    m->state -= kQueuedOne;
    return true;
}

// Lets a waiting destroy go on when a busy count drops to its last user.
void drop_busy(uint32_t& busy) {
    if (--busy == kDestroyPending) g_drained.notify_all();
}

int64_t sys_mutex_create(PpuContext* ctx, Lv2SyscallTable*) {
    auto protocol = static_cast<int32_t>(ctx->gpr[4]);
    if (protocol < 1 || protocol > 3) return lv2_error(CELL_EINVAL);
    Lock held(g_lw_lock);
    LwMutex* m = take_slot(g_mutexes, g_mutex_counter, kMutexPrefix);
    if (!m) return lv2_error(CELL_EAGAIN);
    m->protocol = protocol;
    m->state = uint64_t{m->id} << 32;
    lv2_out_be32(lv2_arg32(ctx, 3), m->id);
    return 0;
}

int64_t sys_cond_create(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lw_lock);
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 4));
    if (!m) return lv2_error(CELL_ESRCH);
    LwCond* c = take_slot(g_lw_conds, g_cond_counter, kCondPrefix);
    if (!c) return lv2_error(CELL_EAGAIN);
    c->protocol = m->protocol == 3 ? 2 : m->protocol;
    c->mutex_id = m->id;
    lv2_out_be32(lv2_arg32(ctx, 3), c->id);
    return 0;
}

// The lock-free paths see a destroyed mutex's id gone; a condition has none.
void forget_id(LwMutex* m) {
    m->state = 0;
}
void forget_id(LwCond*) {}

// Frees the object once no wait uses it; a waiter that arrives meanwhile makes it EBUSY.
template <typename T> int64_t destroy(T* (*lookup)(uint32_t), uint32_t id) {
    Lock held(g_lw_lock);
    for (;;) {
        T* s = lookup(id);
        if (!s) return lv2_error(CELL_ESRCH);
        if (s->waiters) return lv2_error(CELL_EBUSY);
        s->busy |= kDestroyPending;
        if ((s->busy & ~kDestroyPending) == 0) {
            forget_id(s);
            s->active.store(0, std::memory_order_release);
            return 0;
        }
        g_drained.wait(held, [s] { return s->busy <= kDestroyPending; });
    }
}

int64_t sys_mutex_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return destroy(valid_mutex, lv2_arg32(ctx, 3));
}
int64_t sys_cond_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return destroy(valid_cond, lv2_arg32(ctx, 3));
}

int64_t sys_mutex_lock(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    LwMutex* m = mutex_slot(id);
    int64_t result;
    if (m && take_signal(m, id, &result)) return result;
    Lock held(g_lw_lock);
    m = valid_mutex(id);
    if (!m) return lv2_error(CELL_ESRCH);
    LwSyncWaiter w{nullptr, ctx->tid, 0, 0, {}};
    if (!queue_unless_signalled(m, &w, &result)) return result;
    if (m->busy > kDestroyPending) { // a destroy waits: it shall see this waiter and refuse
        m->busy &= ~kDestroyPending;
        g_drained.notify_all();
    }
    if (!wait_signalled(&w, held, ctx->gpr[4])) {
        unlink_from_mutex(m, &w);
        return lv2_error(CELL_ETIMEDOUT);
    }
    return w.result ? lv2_error(static_cast<uint32_t>(w.result)) : 0;
}

// Under the lightweight lock: the lock handed to one waiter, or the unlock remembered.
void hand_over(LwMutex* m, int32_t result, uint64_t none_signal) {
    if (LwSyncWaiter* w = take_from_mutex(m))
        wake(w, result);
    else
        remember_unlock(m, m->id, none_signal);
}

int64_t unlock(PpuContext* ctx, int32_t result, uint64_t none_signal) {
    uint32_t id = lv2_arg32(ctx, 3);
    LwMutex* m = mutex_slot(id);
    if (!m) return lv2_error(CELL_ESRCH);
    if (remember_unlock(m, id, none_signal)) return 0; // nobody queued
    Lock held(g_lw_lock);
    m = valid_mutex(id);
    if (!m) return lv2_error(CELL_ESRCH);
    hand_over(m, result, none_signal);
    return 0;
}

int64_t sys_mutex_unlock(PpuContext* ctx, Lv2SyscallTable*) {
    return unlock(ctx, 0, kSignalUnlocked);
}
int64_t sys_mutex_unlock_busy(PpuContext* ctx, Lv2SyscallTable*) {
    return unlock(ctx, static_cast<int32_t>(CELL_EBUSY), kSignalBusy);
}

int64_t sys_mutex_trylock(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    LwMutex* m = mutex_slot(id);
    if (!m) return lv2_error(CELL_ESRCH);
    uint64_t s = m->state.load();
    for (;;) {
        if (id_in(s) != id) return lv2_error(CELL_ESRCH);
        if (!(s & kSignalUnlocked)) return lv2_error(CELL_EBUSY);
        if (m->state.compare_exchange_weak(s, s & ~kSignalMask)) return 0;
    }
}

int64_t sys_cond_wait(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lw_lock);
    LwCond* c = valid_cond(lv2_arg32(ctx, 3));
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 4));
    if (!c || !m) return lv2_error(CELL_ESRCH);
    m->busy++;
    c->busy++;
    LwSyncWaiter w{nullptr, ctx->tid, 0, 0, {}};
    enqueue(&c->waiters, &w);
    hand_over(m, 0, kSignalUnlocked);
    int64_t r = 0;
    if (!wait_signalled(&w, held, ctx->gpr[5])) {
        if (!unlink(&c->waiters, &w)) unlink_from_mutex(m, &w);
        r = lv2_error(CELL_ETIMEDOUT);
    }
    drop_busy(m->busy);
    drop_busy(c->busy);
    return r ? r : w.result ? lv2_error(static_cast<uint32_t>(w.result)) : 0;
}

// Mode 2 wakes the waiter without the mutex; 1 queues it on the mutex for a later unlock; 3 queues
// it there and hands the mutex over at once.
void deliver(LwMutex* m, LwSyncWaiter* w, uint32_t mode) {
    if (mode == 2) {
        wake(w, static_cast<int32_t>(CELL_EBUSY));
    } else if (mode == 1) {
        queue_on_mutex(m, w);
    } else if (m->waiters) {
        queue_on_mutex(m, w);
        wake(take_from_mutex(m), 0);
    } else {
        wake(w, 0);
    }
}

LwSyncWaiter* take_target(LwCond* c, uint64_t target) {
    for (LwSyncWaiter* w = c->waiters; w; w = w->next)
        if (w->tid == target) {
            unlink(&c->waiters, w);
            return w;
        }
    return nullptr;
}

int64_t sys_cond_signal(PpuContext* ctx, Lv2SyscallTable*) {
    auto mode = static_cast<uint32_t>(ctx->gpr[6]);
    if (mode < 1 || mode > 3) return lv2_error(CELL_EINVAL);
    Lock held(g_lw_lock);
    LwCond* c = valid_cond(lv2_arg32(ctx, 3));
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 4));
    if (!c || (!m && mode != 2)) return lv2_error(CELL_ESRCH);
    uint64_t target = lv2_arg32(ctx, 5);
    LwSyncWaiter* w;
    if (target == kAnyThread) {
        if (!c->waiters) return mode == 3 ? lv2_error(CELL_ENOENT) : mode == 2 ? 0 : lv2_error(CELL_EPERM);
        w = choose(&c->waiters, c->protocol);
    } else {
        if (lv2_thread_priority(target) == INT32_MIN) return lv2_error(CELL_ESRCH);
        w = take_target(c, target);
        if (!w) return lv2_error(CELL_EPERM);
    }
    deliver(m, w, mode);
    return 0;
}

int64_t sys_cond_signal_all(PpuContext* ctx, Lv2SyscallTable*) {
    auto mode = static_cast<uint32_t>(ctx->gpr[5]);
    if (mode != 1 && mode != 2) return lv2_error(CELL_EINVAL);
    Lock held(g_lw_lock);
    LwCond* c = valid_cond(lv2_arg32(ctx, 3));
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 4));
    if (!c || (!m && mode == 1)) return lv2_error(CELL_ESRCH);
    int64_t moved = 0;
    while (LwSyncWaiter* w = choose(&c->waiters, c->protocol)) {
        deliver(m, w, mode);
        moved++;
    }
    return mode == 1 ? moved : 0;
}

} // namespace

int32_t lv2_lwmutex_waiters(uint32_t id) {
    LwMutex* m = mutex_slot(id);
    uint64_t s = m ? m->state.load() : 0;
    return m && id_in(s) == id ? static_cast<int32_t>(queued_in(s)) : -1;
}

int32_t lv2_lwcond_waiters(uint32_t id) {
    Lock held(g_lw_lock);
    LwCond* c = valid_cond(id);
    if (!c) return -1;
    int32_t n = 0;
    for (LwSyncWaiter* w = c->waiters; w; w = w->next)
        n++;
    return n;
}

bool lv2_lwmutex_destroy_waiting(uint32_t id) {
    Lock held(g_lw_lock);
    LwMutex* m = valid_mutex(id);
    return m && (m->busy & kDestroyPending);
}

void lv2_register_lwsync(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_LWMUTEX_CREATE, sys_mutex_create},
        {SYS_LWMUTEX_DESTROY, sys_mutex_destroy},
        {SYS_LWMUTEX_LOCK, sys_mutex_lock},
        {SYS_LWMUTEX_UNLOCK, sys_mutex_unlock},
        {SYS_LWMUTEX_TRYLOCK, sys_mutex_trylock},
        {SYS_LWCOND_CREATE, sys_cond_create},
        {SYS_LWCOND_DESTROY, sys_cond_destroy},
        {SYS_LWCOND_WAIT, sys_cond_wait},
        {SYS_LWCOND_SIGNAL, sys_cond_signal},
        {SYS_LWCOND_SIGNAL_ALL, sys_cond_signal_all},
        {SYS_LWMUTEX_UNLOCK_BUSY, sys_mutex_unlock_busy},
    };
    lv2_register_entries(t, kEntries);
}
