// The kernel side of lightweight mutexes and conditions (system calls 95 to 99, 111 to 113 and
// 115 to 117): sleep queues that an unlock or a signal hands the lock over through. One
// lightweight lock serialises both tables; each waiter sleeps on a condition variable of its own.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/core/pending.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_ppu_thread.h"
#include "src/kernel/lv2_time.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kSlots = 1024;
constexpr uint32_t kMutexPrefix = 0x95000000, kCondPrefix = 0x97000000;
constexpr uint32_t kDestroyPending = 0x80000000;
constexpr uint32_t kSignalUnlocked = 1, kSignalBusy = 0x80000000;
constexpr uint64_t kAnyThread = 0xFFFFFFFF;

struct LwSyncWaiter {
    LwSyncWaiter* next;
    uint64_t tid;
    int32_t result;
    int32_t signalled;
    std::condition_variable cv;
};

struct LwMutex {
    int32_t active;
    uint32_t id;
    int32_t protocol;
    uint32_t signal;
    uint32_t busy;
    LwSyncWaiter* waiters;
};

struct LwCond {
    int32_t active;
    uint32_t id;
    int32_t protocol;
    uint32_t mutex_id;
    uint32_t busy;
    LwSyncWaiter* waiters;
};

std::mutex g_lock;  // the lightweight lock
Lv2Forever<std::condition_variable> g_drained_storage;
std::condition_variable& g_drained = g_drained_storage.value;  // destroy waits here for busy to drain
LwMutex g_mutexes[kSlots];
LwCond g_conds[kSlots];
uint32_t g_mutex_counter = 1, g_cond_counter = 1;

template <typename T> T* valid(T (&table)[kSlots], uint32_t prefix, uint32_t id) {
    if ((id & 0xFF000000) != prefix) return nullptr;
    T* s = &table[id & 0x3FF];
    return s->active && s->id == id ? s : nullptr;
}
LwMutex* valid_mutex(uint32_t id) { return valid(g_mutexes, kMutexPrefix, id); }
LwCond* valid_cond(uint32_t id) { return valid(g_conds, kCondPrefix, id); }

void enqueue(LwSyncWaiter** list, LwSyncWaiter* w) {
    w->next = nullptr;
    while (*list) list = &(*list)->next;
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout);
        signalled = w->cv.wait_until(held, deadline, [w] { return w->signalled != 0; });
    } else {
        uint16_t tag = static_cast<uint16_t>(w->tid);
        sched_trace_tid(17, 0, tag);
        w->cv.wait(held, [w] { return w->signalled != 0; });
        sched_trace_tid(18, 0, tag);
    }
    sched_wait_end(1, start);
    return signalled;
}

// Takes the first free slot at or after the counter; the new id, or 0 when all are taken.
template <typename T> uint32_t take_slot(T (&table)[kSlots], uint32_t& counter, uint32_t prefix) {
    for (int tries = 0; tries < kSlots; tries++) {
        uint32_t c = counter++;
        T* s = &table[c & 0x3FF];
        if (s->active) continue;
        *s = T{};
        s->active = 1;
        s->id = prefix + (c & 0xFFFF);
        return s->id;
    }
    return 0;
}

// Lets a waiting destroy go on when a busy count drops to its last user.
void drop_busy(uint32_t& busy) {
    if (--busy == kDestroyPending) g_drained.notify_all();
}

int64_t sys_mutex_create(PpuContext* ctx, Lv2SyscallTable*) {
    auto protocol = static_cast<int32_t>(ctx->gpr[4]);
    if (protocol < 1 || protocol > 3) return lv2_error(CELL_EINVAL);
    Lock held(g_lock);
    uint32_t id = take_slot(g_mutexes, g_mutex_counter, kMutexPrefix);
    if (!id) return lv2_error(CELL_EAGAIN);
    g_mutexes[id & 0x3FF].protocol = protocol;
    lv2_out_be32(lv2_arg32(ctx, 3), id);
    return 0;
}

int64_t sys_cond_create(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lock);
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 4));
    if (!m) return lv2_error(CELL_ESRCH);
    uint32_t id = take_slot(g_conds, g_cond_counter, kCondPrefix);
    if (!id) return lv2_error(CELL_EAGAIN);
    LwCond* c = &g_conds[id & 0x3FF];
    c->protocol = m->protocol == 3 ? 2 : m->protocol;
    c->mutex_id = m->id;
    lv2_out_be32(lv2_arg32(ctx, 3), id);
    return 0;
}

// Frees the object once no wait uses it; a waiter that arrives meanwhile makes it EBUSY.
template <typename T> int64_t destroy(T* (*lookup)(uint32_t), uint32_t id) {
    Lock held(g_lock);
    for (;;) {
        T* s = lookup(id);
        if (!s) return lv2_error(CELL_ESRCH);
        if (s->waiters) return lv2_error(CELL_EBUSY);
        s->busy |= kDestroyPending;
        if ((s->busy & ~kDestroyPending) == 0) {
            s->active = 0;
            return 0;
        }
        g_drained.wait(held, [s] { return s->busy <= kDestroyPending; });
    }
}

int64_t sys_mutex_destroy(PpuContext* ctx, Lv2SyscallTable*) { return destroy(valid_mutex, lv2_arg32(ctx, 3)); }
int64_t sys_cond_destroy(PpuContext* ctx, Lv2SyscallTable*) { return destroy(valid_cond, lv2_arg32(ctx, 3)); }

int64_t sys_mutex_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lock);
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 3));
    if (!m) return lv2_error(CELL_ESRCH);
    if (m->signal) {
        uint32_t was = m->signal;
        m->signal = 0;
        return was & kSignalUnlocked ? 0 : lv2_error(CELL_EBUSY);
    }
    LwSyncWaiter w{nullptr, ctx->tid, 0, 0, {}};
    enqueue(&m->waiters, &w);
    if (m->busy > kDestroyPending) {  // a destroy waits: it shall see this waiter and refuse
        m->busy &= ~kDestroyPending;
        g_drained.notify_all();
    }
    if (!wait_signalled(&w, held, ctx->gpr[4])) {
        unlink(&m->waiters, &w);
        return lv2_error(CELL_ETIMEDOUT);
    }
    return w.result ? lv2_error(static_cast<uint32_t>(w.result)) : 0;
}

void hand_over(LwMutex* m, int32_t result, uint32_t none_signal) {
    if (LwSyncWaiter* w = choose(&m->waiters, m->protocol)) wake(w, result);
    else m->signal |= none_signal;
}

int64_t unlock(PpuContext* ctx, int32_t result, uint32_t none_signal) {
    Lock held(g_lock);
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 3));
    if (!m) return lv2_error(CELL_ESRCH);
    hand_over(m, result, none_signal);
    return 0;
}

int64_t sys_mutex_unlock(PpuContext* ctx, Lv2SyscallTable*) { return unlock(ctx, 0, kSignalUnlocked); }
int64_t sys_mutex_unlock_busy(PpuContext* ctx, Lv2SyscallTable*) {
    return unlock(ctx, static_cast<int32_t>(CELL_EBUSY), kSignalBusy);
}

int64_t sys_mutex_trylock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lock);
    LwMutex* m = valid_mutex(lv2_arg32(ctx, 3));
    if (!m) return lv2_error(CELL_ESRCH);
    if (!(m->signal & kSignalUnlocked)) return lv2_error(CELL_EBUSY);
    m->signal = 0;
    return 0;
}

int64_t sys_cond_wait(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held(g_lock);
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
        if (!unlink(&c->waiters, &w)) unlink(&m->waiters, &w);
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
        enqueue(&m->waiters, w);
    } else if (m->waiters) {
        enqueue(&m->waiters, w);
        wake(choose(&m->waiters, m->protocol), 0);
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
    Lock held(g_lock);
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
    Lock held(g_lock);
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

void lv2_register_lwsync(Lv2SyscallTable* t) {
    t->entry[95] = sys_mutex_create;
    t->entry[96] = sys_mutex_destroy;
    t->entry[97] = sys_mutex_lock;
    t->entry[98] = sys_mutex_unlock;
    t->entry[99] = sys_mutex_trylock;
    t->entry[111] = sys_cond_create;
    t->entry[112] = sys_cond_destroy;
    t->entry[113] = sys_cond_wait;
    t->entry[115] = sys_cond_signal;
    t->entry[116] = sys_cond_signal_all;
    t->entry[117] = sys_mutex_unlock_busy;
}
