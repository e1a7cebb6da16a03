// lv2 reader-writer locks (system calls 120 to 125, 127 and 148): shared holders are counted,
// the exclusive holder is a guest thread id. Waiting writers hold back new readers.
#include "src/kernel/lv2_rwlock.h"

#include <condition_variable>
#include <mutex>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_syscall.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

// The locks live in a fixed table of this many slots, so a create with every slot in use fails
// with EAGAIN.
constexpr int kRwSlots = 256;

// One slot of the table. The handlers change the holder and waiter counts with `lock` held, and at
// most one side holds it: readers > 0 and writer_held never stand together.
struct Lv2RwLock {
    std::atomic<int32_t> active;
    uint32_t protocol;
    char name[8];
    int32_t readers;
    // Kept apart from `writer`, because a cleared writer of 0 would otherwise look like a hold by
    // thread id 0.
    int32_t writer_held;
    uint64_t writer;
    // Writers asleep or about to sleep. While it is above 0, new readers wait even though only
    // readers hold the lock.
    int32_t writers_waiting;
    uint32_t generation; // moves at destroy: waiters then answer ESRCH
    int32_t waiters;     // threads asleep on cv
    std::mutex lock;
    std::condition_variable cv;
};

Lv2Forever<Lv2RwLock[kRwSlots]> g_rw_storage;
Lv2RwLock (&g_rwlocks)[kRwSlots] = g_rw_storage.value;
std::mutex g_rw_table_lock; // two creates must never take the same slot

bool read_blocked(const Lv2RwLock* s) {
    return s->writer_held || s->writers_waiting > 0;
}
// Waiting writers are left out here: a writer competes with the others only for the lock itself.
bool write_blocked(const Lv2RwLock* s) {
    return s->writer_held || s->readers > 0;
}

// Waits while `blocked`; false when the lock was destroyed meanwhile.
template <typename Blocked> bool wait_while(Lv2RwLock* s, Lock& held, Blocked blocked) {
    // Read under the lock before sleeping, as the value to compare with after each wake. The slot
    // may be destroyed and created anew while this thread sleeps, and its other fields would then
    // describe a different lock.
    uint32_t generation = s->generation;
    if (!blocked(s)) return true;
    int64_t start = sched_wait_begin();
    s->waiters++;
    // The wait releases `held` while asleep and owns it again on return, so the caller can change
    // the counts with no gap after the test. A moved generation ends the wait even when the
    // condition still blocks.
    s->cv.wait(held, [&] { return s->generation != generation || !blocked(s); });
    sched_wait_end(1, start);
    return lv2_sleeper_leaves(s, generation, s->waiters);
}

void take_write(Lv2RwLock* s, uint64_t tid) {
    s->writer_held = 1;
    s->writer = tid;
}

int64_t rw_sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t attr = lv2_arg32(ctx, 4);
    // The generation is not reset along with the other fields, since sleepers of the slot's former
    // lock still compare against it.
    Lv2RwLock* s = lv2_take_free(g_rwlocks, g_rw_table_lock, [&](Lv2RwLock* s) {
        s->protocol = attr ? lv2_in_be32(attr) : 0;
        std::memset(s->name, 0, sizeof s->name);
        // The attribute block holds the big-endian protocol at offset 0 and the name at offset 8.
        // With a null pointer both stay zero.
        if (attr) lv2_in_name8(attr + 8, s->name);
        s->readers = 0;
        s->writer_held = 0;
        s->writer = 0;
        s->writers_waiting = 0;
        s->waiters = 0;
    });
    if (!s) return lv2_error(CELL_EAGAIN);
    lv2_out_be32(lv2_arg32(ctx, 3), lv2_id_of(g_rwlocks, s));
    return 0;
}

int64_t rw_sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_destroy_in(g_rwlocks, g_rw_table_lock, lv2_arg32(ctx, 3));
}

int64_t sys_read_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    // The slot is tested first, as wait_while needs a valid one with its lock held.
    if (!s || !wait_while(s, held, read_blocked)) return lv2_error(CELL_ESRCH);
    s->readers++;
    return 0;
}

int64_t sys_try_read_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    if (read_blocked(s)) return lv2_error(CELL_EBUSY);
    s->readers++;
    return 0;
}

// An unlock without a shared holder is refused rather than let the count go negative.
int64_t sys_read_unlock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    if (s->readers <= 0) return lv2_error(CELL_EPERM);
    // Only the last reader can let a writer in. With 2 readers and 1 waiting writer, the first
    // unlock goes 2 to 1 and wakes nobody, the second goes 1 to 0 and wakes all sleepers; readers
    // among them still see the waiting writer and sleep again.
    if (--s->readers == 0) s->cv.notify_all();
    return 0;
}

int64_t sys_write_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    // The holder would wait for an unlock only it can make. This must stay ahead of the count
    // below, or the early return would leave a writer counted and hold back readers for good.
    if (s->writer_held && s->writer == ctx->tid) return lv2_error(CELL_EDEADLK);
    s->writers_waiting++;
    // A destroyed lock took its count with it: a later lock in the slot keeps its own.
    if (!wait_while(s, held, write_blocked)) return lv2_error(CELL_ESRCH);
    // Leaving the count and taking the lock happen under one hold of the mutex, so no reader slips
    // in between.
    s->writers_waiting--;
    take_write(s, ctx->tid);
    return 0;
}

int64_t sys_try_write_lock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    if (s->writer_held && s->writer == ctx->tid) return lv2_error(CELL_EDEADLK);
    if (write_blocked(s)) return lv2_error(CELL_EBUSY);
    take_write(s, ctx->tid);
    return 0;
}

int64_t sys_write_unlock(PpuContext* ctx, Lv2SyscallTable*) {
    Lock held;
    Lv2RwLock* s = lv2_lock_active(g_rwlocks, lv2_arg32(ctx, 3), held);
    if (!s) return lv2_error(CELL_ESRCH);
    if (!s->writer_held || s->writer != ctx->tid) return lv2_error(CELL_EPERM);
    s->writer_held = 0;
    s->writer = 0;
    // Wakes everyone, since readers and writers share one condition variable and a single wake
    // could land on a thread that is still blocked.
    s->cv.notify_all();
    return 0;
}

} // namespace

int32_t lv2_rwlock_waiters(uint32_t id) {
    return lv2_waiters_of(g_rwlocks, id);
}

void lv2_register_rwlock(Lv2SyscallTable* t) {
    // The handlers are local to this file, so this table is their way into the system call table.
    static const Lv2Entry kEntries[] = {
        {SYS_RWLOCK_CREATE, rw_sys_create},
        {SYS_RWLOCK_DESTROY, rw_sys_destroy},
        {SYS_RWLOCK_READ_LOCK, sys_read_lock},
        {SYS_RWLOCK_TRY_READ_LOCK, sys_try_read_lock},
        {SYS_RWLOCK_READ_UNLOCK, sys_read_unlock},
        {SYS_RWLOCK_WRITE_LOCK, sys_write_lock},
        {SYS_RWLOCK_WRITE_UNLOCK, sys_write_unlock},
        {SYS_RWLOCK_TRY_WRITE_LOCK, sys_try_write_lock},
    };
    lv2_register_entries(t, kEntries);
}
