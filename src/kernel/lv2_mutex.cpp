/*
 * Keeps guest mutexes in two layers within each slot: owner and count name the guest thread,
 * holder and depth the host thread that really excludes others. A lock call finds its slot, waits
 * in wait_free until the host layer is free, then takes both layers through own; an unlock drops
 * both. lv2_mutex_enter and lv2_mutex_leave move the host layer alone. The slot's own lock is held
 * through these steps and let go only while a thread sleeps.
 */
#include "src/kernel/lv2_mutex.h"

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {
Lv2Forever<Lv2Mutex[LV2_MUTEX_SLOTS]> g_mutex_storage;
}
Lv2Mutex (&lv2_mutex_table)[LV2_MUTEX_SLOTS] = g_mutex_storage.value;

namespace {

using Lock = std::unique_lock<std::mutex>;

std::mutex g_mutex_table_lock;
thread_local char t_host_token; // its address names the calling host thread

// Living threads have distinct addresses here and none is 0, so 0 can mean "free" in holder.
uintptr_t this_host_thread() {
    return reinterpret_cast<uintptr_t>(&t_host_token);
}

bool free_for_me(const Lv2Mutex* s) {
    return s->holder == 0 || s->holder == this_host_thread();
}

// Only valid once free_for_me holds under the slot's lock; otherwise it would steal the mutex from
// its holder.
void take(Lv2Mutex* s, int32_t times) {
    s->holder = this_host_thread();
    s->depth += times;
}

// Waits until the host lock is free for the calling host thread or the counter reaches `deadline`;
// `counted` reports an untimed wait to the scheduler statistics. 0, ETIMEDOUT or ESRCH (destroyed
// meanwhile).
int64_t wait_free(Lv2Mutex* s, Lock& held, int64_t deadline, bool counted) {
    if (free_for_me(s)) return 0;
    // Remembered before sleeping, because a destroyed slot may already serve a new mutex when this
    // thread wakes.
    uint32_t generation = s->generation;
    counted = counted && deadline == LV2_DEADLINE_NEVER;
    int64_t start = counted ? sched_wait_begin() : 0;
    s->waiters++;
    bool free =
        lv2_wait_until(s->cv, held, deadline, [&] { return s->generation != generation || free_for_me(s); });
    // Tested before the timeout, so a mutex destroyed during the wait answers ESRCH even if the
    // deadline has passed too.
    if (!lv2_sleeper_leaves(s, generation, s->waiters)) return lv2_error(CELL_ESRCH);
    if (!free) return lv2_error(CELL_ETIMEDOUT);
    if (counted) sched_wait_end(1, start);
    return 0;
}

// The guest thread `tid` holds the mutex once more; the host lock is free for this host thread.
void own(Lv2Mutex* s, uint64_t tid) {
    take(s, 1);
    s->owner = tid;
    s->count++;
}

int64_t mutex_sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t attr = lv2_arg32(ctx, 4);
    // Without an attribute block the mutex gets protocol 0, no recursion and an empty name. The
    // generation is not reset here, since a sleeper from the slot's earlier use compares against
    // it.
    Lv2Mutex* s = lv2_take_free(lv2_mutex_table, g_mutex_table_lock, [&](Lv2Mutex* s) {
        s->protocol = attr ? lv2_in_be32(attr) : 0;
        s->recursive = attr && lv2_in_be32(attr + 4) == 0x10;
        std::memset(s->name, 0, sizeof s->name);
        if (attr) lv2_in_name8(attr + 24, s->name);
        s->owner = 0;
        s->count = 0;
        s->holder = 0;
        s->depth = 0;
        s->waiters = 0;
    });
    if (!s) return lv2_error(CELL_EAGAIN);
    lv2_out_be32(lv2_arg32(ctx, 3), lv2_id_of(lv2_mutex_table, s));
    return 0;
}

int64_t mutex_sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_destroy_in(lv2_mutex_table, g_mutex_table_lock, lv2_arg32(ctx, 3));
}

int64_t sys_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2Mutex* s = lv2_lock_active(lv2_mutex_table, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    // The host layer lets its holder in again, so without this check a second lock of a
    // non-recursive mutex would succeed.
    if (!s->recursive && s->owner == ctx->tid && s->count > 0) return lv2_error(CELL_EDEADLK);
    uint64_t timeout = ctx->gpr[4];
    // A timeout of 0 means wait without limit.
    int64_t r = wait_free(s, held, timeout ? lv2_deadline_from_us(timeout) : LV2_DEADLINE_NEVER, true);
    if (r) return r;
    own(s, ctx->tid);
    return 0;
}

int64_t sys_trylock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2Mutex* s = lv2_lock_active(lv2_mutex_table, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    // The holding host thread passes this test even when the mutex is not recursive: count goes
    // from 1 to 2, and two unlocks are then needed.
    if (!free_for_me(s)) return lv2_error(CELL_EBUSY);
    own(s, ctx->tid);
    return 0;
}

int64_t sys_unlock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2Mutex* s = lv2_lock_active(lv2_mutex_table, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    if (s->owner != ctx->tid || s->count <= 0) return lv2_error(CELL_EPERM);
    // The owner stays until the last unlock; a count of 2 drops to 1 and the mutex remains held.
    if (--s->count == 0) s->owner = 0;
    lv2_mutex_leave(s, 1);
    return 0;
}

} // namespace

Lv2Mutex* lv2_mutex_slot(uint32_t id) {
    return lv2_slot_of(lv2_mutex_table, id);
}

int32_t lv2_mutex_waiters(uint32_t id) {
    return lv2_waiters_of(lv2_mutex_table, id);
}

bool lv2_mutex_enter(Lv2Mutex* s, Lock& held, int32_t times) {
    if (wait_free(s, held, LV2_DEADLINE_NEVER, false)) return false;
    take(s, times);
    return true;
}

void lv2_mutex_leave(Lv2Mutex* s, int32_t times) {
    // Clamped at 0, so leaving more times than entered still frees the mutex.
    s->depth = s->depth > times ? s->depth - times : 0;
    if (s->depth == 0) {
        s->holder = 0;
        // One waiter is enough to wake, as only one can take the mutex.
        s->cv.notify_one();
    }
}

void lv2_register_mutex(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_MUTEX_CREATE, mutex_sys_create},   {SYS_MUTEX_DESTROY, mutex_sys_destroy}, {SYS_MUTEX_LOCK, sys_lock},
        {SYS_MUTEX_TRYLOCK, sys_trylock}, {SYS_MUTEX_UNLOCK, sys_unlock},
    };
    lv2_register_entries(t, kEntries);
}
