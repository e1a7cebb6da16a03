// lv2 timers (system calls 70, 71 and 73 to 76): each running timer has a host thread that posts
// {source, data1, 0, 0} to its connected event queue once per period.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "host/thread.h"
#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/core/process/fpenv.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_event_queue.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_signal.h"
#include "src/kernel/lv2_syscall.h"
#include "src/kernel/lv2_time.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kSlots = 64;

struct Lv2Timer {
    uint32_t active;
    std::atomic<uint32_t> running;
    uint64_t period_us;
    // Read by the timer thread while the guest may reconnect: each word on its own is atomic.
    std::atomic<uint32_t> queue_id;
    std::atomic<uint64_t> source;
    std::atomic<uint64_t> data1;
    std::mutex stop_lock; // with stop_cv, the stop event
    std::condition_variable stop_cv;
    Lv2Signal thread_ended;
};

Lv2Forever<Lv2Timer[kSlots]> g_storage;
Lv2Timer (&g_timers)[kSlots] = g_storage.value;
std::mutex g_lock; // slot use, start and stop

Lv2Timer* active_timer(uint32_t id) {
    Lv2Timer* t = lv2_slot_of(g_timers, id);
    return t && t->active ? t : nullptr;
}

// In whole milliseconds, below 2 ms 1 ms; each period starts when the previous event was handed
// over.
uint64_t tick_us_of(uint64_t period_us) {
    uint64_t ms = period_us / 1000;
    return ms <= 1 ? 1000 : ms * 1000;
}

void run_timer(Lv2Timer* t) {
    sched_apply_thread_policy(SCHED_ROLE_TIMER, 0, "sys_timer");
    ppu_fpenv_thread_init("sys_timer");
    uint64_t tick_us = tick_us_of(t->period_us);
    for (;;) {
        {
            Lock held(t->stop_lock);
            if (lv2_wait_until(t->stop_cv, held, lv2_deadline_from_us(tick_us),
                               [t] { return !t->running.load(); }))
                return;
        }
        lv2_event_queue_deliver(t->queue_id.load(), Lv2Event{t->source.load(), t->data1.load(), 0, 0});
    }
}

void timer_thread(void* arg) {
    auto* t = static_cast<Lv2Timer*>(arg);
    run_timer(t);
    t->thread_ended.set();
}

// Caller holds g_lock. Waits for the thread itself: it leaves at once when told, so nothing of
// the slot is ever left to a thread that might still run.
void stop(Lv2Timer* t) {
    if (!t->running) return;
    {
        std::lock_guard<std::mutex> held(t->stop_lock);
        t->running = 0;
    }
    t->stop_cv.notify_all();
    t->thread_ended.wait();
}

int64_t sys_create(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = lv2_first_free(g_timers);
    if (!t) return lv2_error(CELL_EAGAIN);
    t->active = 1;
    t->period_us = 0;
    t->queue_id = 0;
    t->source = 0;
    t->data1 = 0;
    lv2_out_be32(lv2_arg32(ctx, 3), lv2_id_of(g_timers, t));
    return 0;
}

int64_t sys_destroy(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = active_timer(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    stop(t);
    t->active = 0;
    return 0;
}

int64_t sys_start(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = active_timer(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    if (t->running) return lv2_error(CELL_EBUSY);
    if (!ctx->gpr[5]) return lv2_error(CELL_EINVAL);
    t->period_us = ctx->gpr[5];
    t->running = 1;
    t->thread_ended.reset();
    if (!host_thread_start_detached(timer_thread, t, 0, "sys_timer"))
        t->running = 0; // not reported to the guest: its timer simply does not fire
    return 0;
}

int64_t sys_stop(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = active_timer(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    stop(t);
    return 0;
}

int64_t sys_connect_queue(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = active_timer(lv2_arg32(ctx, 3));
    uint32_t q = lv2_arg32(ctx, 4);
    if (!t || q < 1 || q > LV2_EVENT_QUEUE_SLOTS) return lv2_error(CELL_ESRCH);
    t->source = ctx->gpr[5];
    t->data1 = ctx->gpr[6];
    t->queue_id = q;
    return 0;
}

int64_t sys_disconnect_queue(PpuContext* ctx, Lv2SyscallTable*) {
    std::lock_guard<std::mutex> hold(g_lock);
    Lv2Timer* t = active_timer(lv2_arg32(ctx, 3));
    if (!t) return lv2_error(CELL_ESRCH);
    t->queue_id = 0;
    return 0;
}

} // namespace

void lv2_register_timer(Lv2SyscallTable* t) {
    static const Lv2Entry kEntries[] = {
        {SYS_TIMER_CREATE, sys_create},
        {SYS_TIMER_DESTROY, sys_destroy},
        {SYS_TIMER_START, sys_start},
        {SYS_TIMER_STOP, sys_stop},
        {SYS_TIMER_CONNECT_QUEUE, sys_connect_queue},
        {SYS_TIMER_DISCONNECT_QUEUE, sys_disconnect_queue},
    };
    lv2_register_entries(t, kEntries);
}
