// The guest's lightweight conditions: one process-wide list of waiters, oldest first, each node on
// its waiting thread's stack. A waiter is in the list before its mutex is released, so a signal
// that follows the release is never lost.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "libs/hle_overrides.h"
#include "libs/lwm_host.h"
#include "libs/sys_lwmutex.h"
#include "src/core/memory/vm.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_time.h"
#include "libs/hle_args.h"

namespace {

constexpr int kTimeoutLines = 400;
constexpr auto kPollSleep = std::chrono::milliseconds(1);

// Lives on the waiting thread's stack, so it must be out of the list before sys_lwcond_wait
// returns: wake unlinks a signalled node, wait_signal a timed-out one. The fields are shared under
// g_lock.
struct Waiter {
    uint32_t condition;
    bool signalled;
    Waiter* next;
};

std::mutex g_lock;
std::condition_variable g_wake;
Waiter* g_head = nullptr;
// Length of the list, changed together with it under g_lock.
uint32_t g_count = 0;
std::atomic<uint32_t> g_next_id{LWCOND_ID_BASE};
std::atomic<int> g_events{0}, g_timeout_lines{0};
EnvSwitch g_poll{"PS3_LWCOND_POLL", ENV_SET};

int event_log_limit() {
    // Read once, at the first call; a later change of the variable has no effect. Unset gives a
    // limit of 0.
    static const int limit = [] {
        const char* v = env_get("PS3_LWCOND_LOG");
        return v ? std::atoi(v) : 0;
    }();
    return limit;
}

bool log_event() { return report_turn(g_events, event_log_limit()); }

// Walks to the tail so that the list stays oldest first, the order in which wake picks. Needs
// g_lock held.
void append(Waiter* w) {
    Waiter** at = &g_head;
    while (*at) at = &(*at)->next;
    *at = w;
    g_count++;
}

// Does nothing when the node is no longer in the list. Needs g_lock held.
void unlink(Waiter* w) {
    for (Waiter** at = &g_head; *at; at = &(*at)->next)
        if (*at == w) {
            *at = w->next;
            g_count--;
            return;
        }
}

// Marks and unlinks the oldest waiter of the condition, or all of them; how many.
uint32_t wake(uint32_t condition, bool all) {
    uint32_t woken = 0;
    // The cursor points at a link, not a node, so removing the head needs no special case, and
    // after a removal it already leads to the next node. For waiters A, B, C on conditions 1, 2,
    // 1, waking all of condition 1 leaves B and returns 2.
    for (Waiter** at = &g_head; *at;) {
        Waiter* w = *at;
        if (w->condition != condition) {
            at = &w->next;
            continue;
        }
        // The node stays valid here although its thread may be about to leave, since that thread
        // needs g_lock before it can see the flag.
        w->signalled = true;
        *at = w->next;
        g_count--;
        woken++;
        if (!all) break;
    }
    return woken;
}

// Waits until the node is signalled or the time-out passes (unlinking it then); 0 or ETIMEDOUT.
uint32_t wait_signal(Waiter* node, uint64_t timeout_us, const PpuContext* ctx) {
    std::unique_lock<std::mutex> held(g_lock);
    // A time-out of 0 means no limit.
    int64_t deadline = timeout_us ? lv2_deadline_from_us(timeout_us) : LV2_DEADLINE_NEVER;
    int64_t start = lv2_qpc_now();
    // A signal that came between append and this lock has already set the flag, so the predicate
    // covers that gap.
    if (lv2_wait_until(g_wake, held, deadline, [&] { return node->signalled; })) return 0;
    // Still under g_lock, so no signal can pick the node between the time-out and its removal.
    // Left linked, it would point into a dead stack frame.
    unlink(node);
    if (env_get("PS3_LWCOND_TOLOG") && report_turn(g_timeout_lines, kTimeoutLines))
        std::fprintf(stderr, "[lwcond] TIMEOUT ea=0x%08X tid=%u after %lluus lr=0x%08X\n", node->condition,
                     hle_guest_tid(ctx),
                     static_cast<unsigned long long>((lv2_qpc_now() - start) * 1000000 / lv2_qpc_frequency()),
                     hle_u32(ctx->lr));
    return CELL_ETIMEDOUT;
}

void signal(PpuContext* ctx, bool all) {
    // The address needs no check for the wake itself: it is only compared with the waiters'
    // values, and an unknown one wakes nobody.
    uint32_t condition = hle_u32(ctx->gpr[3]);
    uint32_t woken;
    {
        std::lock_guard<std::mutex> held(g_lock);
        woken = wake(condition, all);
        if (log_event()) {
            // The guest record is read for the log line only, hence the range check here.
            uint32_t mutex = vm_in_guest_space(condition, LWCOND_RECORD_SIZE) ? vm_read32(condition + LWCOND_MUTEX) : 0;
            uint32_t owner = lwm_record_ok(mutex) ? lwm_word(mutex, LWM_OWNER) : 0;
            std::fprintf(stderr, "[lwcond] signal%s ea=0x%08X woke=%u tid=%u lwm_owner=0x%X\n", all ? "_all" : "",
                         condition, woken, hle_guest_tid(ctx), owner);
        }
    }
    // Waiters of all conditions share g_wake, so notify_one could wake a thread whose flag is
    // unset and leave the signalled one asleep. Notifying after the lock is dropped spares the
    // woken threads a wait for it.
    if (woken) g_wake.notify_all();
    ctx->gpr[3] = 0;
}

} // namespace

void sys_lwcond_create(PpuContext* ctx) {
    uint32_t condition = hle_u32(ctx->gpr[3]);
    if (!condition || !vm_in_guest_space(condition, LWCOND_RECORD_SIZE)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    vm_write32(condition + LWCOND_MUTEX, hle_u32(ctx->gpr[4]));
    // Incremented before use, so the first id is LWCOND_ID_BASE + 1.
    vm_write32(condition + LWCOND_ID, ++g_next_id);
    ctx->gpr[3] = 0;
}

void sys_lwcond_signal(PpuContext* ctx) { signal(ctx, false); }
void sys_lwcond_signal_all(PpuContext* ctx) { signal(ctx, true); }

void sys_lwcond_wait(PpuContext* ctx) {
    uint32_t condition = hle_u32(ctx->gpr[3]);
    // Microseconds, taken from the whole 64-bit register.
    uint64_t timeout_us = ctx->gpr[4];
    if (!condition || !vm_in_guest_space(condition, LWCOND_RECORD_SIZE)) {
        ctx->gpr[3] = CELL_EFAULT;
        return;
    }
    uint32_t mutex = vm_read32(condition + LWCOND_MUTEX);
    if (!lwm_record_ok(mutex)) {
        ctx->gpr[3] = 0;
        return;
    }
    LwmHostEntry* e = lwm_host_entry(mutex);
    uint32_t tid = hle_guest_tid(ctx);
    if (log_event())
        std::fprintf(stderr, "[lwcond] wait ea=0x%08X lwm=0x%08X timeout=%llu tid=%u\n", condition, mutex,
                     static_cast<unsigned long long>(timeout_us), tid);
    // Read once, so that queueing and waiting below follow the same choice.
    bool poll = g_poll.on();
    Waiter node{condition, false, nullptr};
    if (!poll) {
        std::lock_guard<std::mutex> held(g_lock);
        append(&node);
    }
    // The wait gives up the mutex entirely, however deeply it is held, so both words are kept for
    // the return. They are cleared before the release; afterwards they belong to the next holder.
    uint32_t owner = lwm_word(mutex, LWM_OWNER), recursion = lwm_word(mutex, LWM_RECURSION);
    lwm_set_word(mutex, LWM_RECURSION, 0);
    lwm_set_word(mutex, LWM_OWNER, 0);
    lwm_release(e);

    uint32_t result = 0;
    // Polling queues no node, so signals do not reach this thread: it sleeps 1 ms and answers 0,
    // and the time-out is not used.
    if (poll) std::this_thread::sleep_for(kPollSleep);
    else result = wait_signal(&node, timeout_us, ctx);

    // The mutex is taken back after a time-out too, and without a limit, so the call can last
    // longer than timeout_us.
    lwm_acquire(e, LWM_NO_LIMIT);
    lwm_set_word(mutex, LWM_OWNER, owner);
    // A mutex held three deep returns at depth 3; a saved depth of 0 becomes 1, as the thread now
    // holds it.
    lwm_set_word(mutex, LWM_RECURSION, recursion ? recursion : 1);
    ctx->gpr[3] = result;
}

uint32_t lwcond_waiter_count() {
    std::lock_guard<std::mutex> held(g_lock);
    return g_count;
}
