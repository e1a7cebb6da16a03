/*
 * Carries out the guest's semaphore calls on a fixed table of slots, where an id selects a slot
 * and the slot's mutex guards its value. A wait goes through take_one, which spins briefly, then
 * sleeps on the slot's condition variable until a post raises the value. A post adds its whole
 * count or nothing and wakes no more sleepers than it has units. Destroying a semaphore moves the
 * slot's generation, by which a blocked thread learns that its semaphore is gone even if the slot
 * is in use again. The practice functions read and set values outside the system calls under the
 * same mutex.
 */
#include "src/kernel/lv2_semaphore.h"

#include <chrono>
#include <cstdio>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_semaphore_diag.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {
Lv2Forever<Lv2Semaphore[LV2_SEMAPHORE_SLOTS]> g_sema_storage;
}
// Declared extern in the header, so it has to stand outside the unnamed namespace that holds its
// storage.
Lv2Semaphore (&lv2_semaphore_table)[LV2_SEMAPHORE_SLOTS] = g_sema_storage.value;

namespace {

std::mutex g_sema_table_lock; // taking and freeing slots
std::atomic<int> g_create_logs{0};

using Lock = std::unique_lock<std::mutex>;

Lv2Semaphore* slot_of(uint32_t id) {
    return lv2_slot_of(lv2_semaphore_table, id);
}
// Keeps the low 16 bits of the thread id for the trace: 0x12345 becomes 0x2345.
uint16_t tag_of(const PpuContext* ctx) {
    return static_cast<uint16_t>(ctx->tid);
}

// Blocks until the value can be taken. The host semaphore of a console kernel only wakes; here
// the slot's condition variable does, and every woken waiter re-checks the value under the lock.
int64_t take_one(Lv2Semaphore* s, uint64_t timeout) {
    // A timeout of 0 waits without limit. The deadline is fixed once, before the lock is taken, so
    // time spent on the lock, spinning and sleeping all counts against it.
    int64_t deadline = timeout ? lv2_deadline_from_us(timeout) : 0;
    Lock hold(s->lock);
    if (!s->active) return lv2_error(CELL_ESRCH);
    // Compared after every stretch in which the lock was released; `active` alone could already
    // belong to a new semaphore in the same slot.
    uint32_t generation = s->generation;
    bool first = true;
    while (s->value < 1) {
        // Tested only while the value is below 1, so a unit that arrives right at the deadline is
        // still taken.
        if (timeout && lv2_deadline_passed(deadline)) return lv2_error(CELL_ETIMEDOUT);
        // Only the first pass may spin; later passes sleep. A spin length of 0 goes straight to
        // sleep.
        int64_t spin = first ? sched_spin_qpc() : 0;
        first = false;
        if (spin > 0) {
            // Posts need the lock, so it is released for the spin. The unlocked read below is just
            // a hint: the loop tests the value again once the lock is back.
            hold.unlock();
            for (int64_t end = lv2_qpc_now() + spin; lv2_qpc_now() < end;)
                if (s->value.load(std::memory_order_relaxed) >= 1) break;
            hold.lock();
        } else {
            // Counted under the lock before sleeping, as post uses this number to decide how many
            // threads to notify. Spinning threads are not counted and find the new value
            // themselves.
            s->waiters++;
            int64_t start = sched_wait_begin();
            // A timed wait sleeps in slices of 1 ms and lets the loop test the deadline. With 2500
            // us and no post, it gives up after about three slices.
            if (timeout)
                s->cv.wait_for(hold, std::chrono::milliseconds(1));
            else
                s->cv.wait(hold);
            sched_wait_end(s->posted_in_callback ? 0 : 1, start);
            if (!lv2_sleeper_leaves(s, generation, s->waiters)) return lv2_error(CELL_ESRCH);
        }
        if (s->generation != generation) return lv2_error(CELL_ESRCH); // destroyed while it spun
    }
    // The lock has been held since the value was last seen to be at least 1, so it cannot drop
    // below 0 here.
    lv2_guarded_add(s->value, -1);
    return 0;
}

int64_t sema_sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id_out = lv2_arg32(ctx, 3), attr = lv2_arg32(ctx, 4);
    auto initial = static_cast<int32_t>(ctx->gpr[5]), max = static_cast<int32_t>(ctx->gpr[6]);
    // Sets up 0 <= value <= max from the start: initial 0 with max 1 passes, initial 3 with max 2
    // does not.
    if (max <= 0 || initial < 0 || initial > max) return lv2_error(CELL_EINVAL);
    // The generation is left out of the reset, because threads of the slot's former semaphore may
    // still compare against it.
    Lv2Semaphore* s = lv2_take_free(lv2_semaphore_table, g_sema_table_lock, [&](Lv2Semaphore* s) {
        s->value.store(initial, std::memory_order_relaxed);
        s->max = max;
        s->waiters = 0;
        s->posted_in_callback = 0;
        s->protocol = attr ? lv2_in_be32(attr) : 0;
        std::memset(s->name, 0, sizeof s->name);
        if (attr) lv2_in_name8(attr + 8, s->name);
    });
    if (!s) return lv2_error(CELL_EAGAIN);
    uint32_t id = lv2_id_of(lv2_semaphore_table, s);
    lv2_out_be32(id_out, id);
    // The name may fill all 8 bytes without a terminator, hence the bounded %.8s.
    if (report_turn(g_create_logs, 48))
        std::fprintf(stderr, "[sem] create id=%u name='%.8s' init=%d max=%d id_out=0x%08X lr=0x%08X\n", id,
                     s->name, initial, max, id_out, static_cast<uint32_t>(ctx->lr));
    return 0;
}

int64_t sema_sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    return lv2_destroy_in(lv2_semaphore_table, g_sema_table_lock, lv2_arg32(ctx, 3));
}

int64_t sys_get_value(PpuContext* ctx, Lv2SyscallTable*) {
    Lv2Semaphore* s = slot_of(lv2_arg32(ctx, 3));
    if (!s) return lv2_error(CELL_ESRCH);
    int32_t v;
    {
        // The scope ends before the result is written to guest memory, so the slot is not locked
        // during that write.
        std::lock_guard<std::mutex> hold(s->lock);
        if (!s->active) return lv2_error(CELL_ESRCH);
        v = s->value;
    }
    lv2_out_be32(lv2_arg32(ctx, 4), static_cast<uint32_t>(v));
    return 0;
}

int64_t sys_semaphore_wait(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    uint64_t timeout = ctx->gpr[4];
    lv2_sem_diag_wait(ctx, id, timeout);
    Lv2Semaphore* s = slot_of(id);
    if (!s) lv2_sem_bad_id(ctx, "wait", id);
    // A quick test without the lock; take_one repeats it under the lock, since a destroy can come
    // in between.
    if (!s || !s->active.load(std::memory_order_acquire))
        return lv2_sem_wait_result(id, lv2_error(CELL_ESRCH));
    sched_trace_tid(1, id, tag_of(ctx));
    int64_t r = take_one(s, timeout);
    if (r == 0) sched_trace_tid(2, id, tag_of(ctx));
    return lv2_sem_wait_result(id, r);
}

int64_t sys_semaphore_trywait(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    Lv2Semaphore* s = slot_of(id);
    if (!s) {
        lv2_sem_bad_id(ctx, "trywait", id);
        return lv2_error(CELL_ESRCH);
    }
    // Test and decrement share one hold, so two callers cannot both take the last unit.
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->active) {
        lv2_sem_diag_trywait_free(id, s->value, s->max);
        return lv2_error(CELL_ESRCH);
    }
    if (s->value <= 0) return lv2_error(CELL_EBUSY);
    lv2_guarded_add(s->value, -1);
    return 0;
}

int64_t sys_semaphore_post(PpuContext* ctx, Lv2SyscallTable*) {
    uint32_t id = lv2_arg32(ctx, 3);
    auto count = static_cast<int32_t>(ctx->gpr[4]);
    lv2_sem_diag_post(ctx, id, count);
    Lv2Semaphore* s = slot_of(id);
    if (!s) {
        lv2_sem_bad_id(ctx, "post", id);
        return lv2_error(CELL_ESRCH);
    }
    // Comes after the id lookup: an id outside the table gives ESRCH even when the count is bad.
    if (count <= 0) return lv2_error(CELL_EINVAL);
    sched_trace_tid(3, id, tag_of(ctx));
    int32_t in_callback = sched_in_callback() ? 1 : 0;
    std::lock_guard<std::mutex> hold(s->lock);
    if (!s->active) return lv2_error(CELL_ESRCH);
    s->posted_in_callback = in_callback;
    // Added in 64 bits so that a large count cannot wrap. With value 3, count 2 and max 4 the sum
    // 5 is refused and the value stays 3.
    if (int64_t{s->value} + count > s->max) {
        lv2_sem_diag_overflow(id, s->value, count, s->max);
        return lv2_error(CELL_EBUSY);
    }
    lv2_guarded_add(s->value, count);
    // With 3 waiters and count 2, two are notified. The waiter count holds still during the loop,
    // as woken threads need this lock before they can leave.
    for (int32_t i = 0; i < s->waiters && i < count; i++)
        s->cv.notify_one();
    return 0;
}

} // namespace

int32_t practice_sem_get_value(uint32_t id) {
    Lv2Semaphore* s = slot_of(id);
    if (!s) return -1;
    std::lock_guard<std::mutex> hold(s->lock);
    return s->active ? s->value.load(std::memory_order_relaxed) : -1;
}

int32_t practice_sem_waiters(uint32_t id) {
    Lv2Semaphore* s = slot_of(id);
    if (!s) return -1;
    std::lock_guard<std::mutex> hold(s->lock);
    return s->active ? s->waiters : -1;
}

int32_t practice_sem_set_value(uint32_t id, int32_t v) {
    Lv2Semaphore* s = slot_of(id);
    if (!s || v < 0) return 0;
    std::lock_guard<std::mutex> hold(s->lock);
    // Refused while threads sleep, because this function notifies nobody and they would not learn
    // of the new value.
    if (!s->active || s->waiters != 0 || v > s->max) return 0;
    s->value.store(v, std::memory_order_relaxed);
    return 1;
}

void lv2_register_semaphore(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_SEMAPHORE_CREATE, sema_sys_create},       {SYS_SEMAPHORE_DESTROY, sema_sys_destroy},
        {SYS_SEMAPHORE_WAIT, sys_semaphore_wait}, {SYS_SEMAPHORE_TRYWAIT, sys_semaphore_trywait},
        {SYS_SEMAPHORE_POST, sys_semaphore_post}, {SYS_SEMAPHORE_GET_VALUE, sys_get_value},
    };
    lv2_register_entries(t, kEntries);
}
