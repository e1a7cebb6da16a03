/*
 * Blocks a task's host thread until its signal bit in the guest taskset is set, and keeps the
 * tables that go with that wait. A task enters through the system call; the wait call then either
 * uses up a pending wake of its taskset or parks, waits and unparks, and last delivers owed bits
 * to the wait object. Signallers set the bit and notify under the one signal lock, while bits set
 * by SPU line stores arrive through the line-commit hook. That hook does nothing while the parked
 * count is zero, so a task must be parked before it waits.
 */
#include "spu/spurs/signals.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "spu/driver.h"
#include "spu/lockstep.h"
#include "spu/spurs/signal_diag.h"
#include "spu/spurs/spurs_guest.h"
#include "spu/spurs/spurs_waits.h"
#include "spu/spurs/task_switches.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"

using namespace spurs;

namespace {

constexpr int kSignalLinesMax = 24;
constexpr int kWaitLinesMax = 200;
constexpr int kWaitLinesEvery = 500;
constexpr int kSleepLinesMax = 16;
constexpr int kSyscallLinesMax = 24;
constexpr int kImage22ExitLinesMax = 8;
constexpr int kDrainLinesMax = 24;
constexpr int32_t kImage22 = 22;
constexpr uint32_t kLine = 128;

// One task in the wait call; an object of 0 lets a wake for any object of the taskset match it.
struct Parked {
    uint32_t taskset, task, object;
};
// Bits gathered for one object until they are taken; an object has at most one entry.
struct Owed {
    uint32_t object, bits;
};
// A thread in the signal wait: a signal wakes only the waiters of its task, so that the signaller
// does not pay for, nor contend the lock with, every other task thread that would go back to sleep.
struct Waiter {
    uint32_t taskset, task;
    std::condition_variable cv;
};

// The signal lock guards the guest signal words' read-modify-writes, the waiters' condition
// variables and every table below; none has a fixed size, so no bit or wake is lost.
// Never destroyed (as the kernel's table): task threads may still wait at exit.
struct SignalState {
    std::mutex lock;
    std::vector<Waiter*> waiters;
    std::vector<Parked> parked;
    std::vector<Owed> owed;
    // Tasksets with a pending wake, each listed once however often it was noted.
    std::vector<uint32_t> wakes;
};
SignalState& g_state = *new SignalState;
std::mutex& g_lock = g_state.lock;
std::vector<Waiter*>& g_waiters = g_state.waiters;
std::vector<Parked>& g_parked = g_state.parked;
std::vector<Owed>& g_owed = g_state.owed;
std::vector<uint32_t>& g_wakes = g_state.wakes;

std::atomic<int> g_signal_lines{0};
std::atomic<int> g_wait_count{0};
std::atomic<int> g_sleep_lines{0};
std::atomic<int> g_syscall_lines{0};
std::atomic<int> g_image22_exit_lines{0};
std::atomic<int> g_drain_lines{0};
// Zero until this thread's first wait returns, which makes the first report show a run time of 0.
thread_local uint64_t t_last_wait_return_ms = 0;
thread_local uint32_t t_image22_exits = 0;

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Each word holds 32 tasks: task 37 is in the second word, at taskset + 0x44.
uint32_t signal_word(uint32_t taskset, uint32_t task) {
    return taskset + SPURS_TASKSET_SIGNALS + 4 * (task >> 5);
}
// Bits count from the most significant end, so task 37 has bit 5 from the top, 0x04000000.
uint32_t signal_bit(uint32_t task) {
    return 0x80000000u >> (task & 31);
}
bool valid(uint32_t taskset, uint32_t task) {
    return taskset && task < SPURS_TASKS_MAX && in_guest(signal_word(taskset, task), 4);
}

uint32_t ls32(const SpuContext* c, uint32_t at) {
    return spu_ls_read32(c, at);
}

uint32_t line_of(uint32_t address) {
    return address & ~(kLine - 1);
}

// Under the signal lock.
void wake_task_locked(uint32_t taskset, uint32_t task) {
    for (Waiter* w : g_waiters)
        if (w->taskset == taskset && w->task == task) w->cv.notify_one();
}
// Wakes waiters by the line of their signal word without knowing which bit changed; a waiter whose
// bit is still clear goes back to sleep.
void wake_line_locked(uint32_t line) {
    for (Waiter* w : g_waiters)
        if (line_of(signal_word(w->taskset, w->task)) == line_of(line)) w->cv.notify_one();
}

} // namespace

std::atomic<uint32_t> spurs_parked_tasks{0};

// Not inlined: its return address is the calling site that the signal statistics count.
__attribute__((noinline)) void spurs_task_signal(uint32_t taskset, uint32_t task) {
    if (!valid(taskset, task)) return;
    {
        // Setting the bit under the lock closes the gap between a waiter's test and its sleep, so
        // the notification cannot fall between them.
        std::lock_guard<std::mutex> hold(g_lock);
        fetch_or<uint32_t>(signal_word(taskset, task), signal_bit(task));
        wake_task_locked(taskset, task);
    }
    if (report_turn(g_signal_lines, kSignalLinesMax))
        std::printf("[spu_workload] signal task %u (taskset 0x%08X)\n", task, taskset);
    spurs_signal_stats_count(taskset, task, __builtin_return_address(0));
}

uint32_t spurs_task_wait_signal(uint32_t taskset, uint32_t task) {
    if (!valid(taskset, task)) return 0;
    int n = g_wait_count.fetch_add(1) + 1;
    if (n <= kWaitLinesMax || n % kWaitLinesEvery == 0)
        std::printf(
            "[spu_workload] WAIT_SIGNAL#%d enter task=%u taskset=0x%08X ran=%llums\n", n, task, taskset,
            static_cast<unsigned long long>(t_last_wait_return_ms ? now_ms() - t_last_wait_return_ms : 0));
    spurs_sync_ack();
    const uint32_t word = signal_word(taskset, task), bit = signal_bit(task);
    const uint32_t limit = spurs_wait_drain_seconds();
    // The pause comes before the signal lock is taken and the resume after it is released, so the
    // lock is held across neither; the resume gets back what the pause answered.
    const bool paused = spurs_spu_serial_pause();
    std::unique_lock<std::mutex> hold(g_lock);
    // The waiter lives on this stack frame and is listed by address, so it must leave the list,
    // under the lock, before the function returns.
    Waiter me{taskset, task, {}};
    g_waiters.push_back(&me);
    uint32_t seconds = 0;
    for (;;) {
        // Tested before the first sleep, so a signal sent earlier ends the wait at once. Several
        // signals sent before the wait share one bit and end only one wait.
        if (load32(word) & bit) {
            // Clears only this task's bit, atomically, because SPU code may change other tasks'
            // bits in the same word.
            fetch_and<uint32_t>(word, ~bit);
            break;
        }
        // Read anew on each turn. The slice also bounds how long a bit set without a notification
        // can go unseen.
        auto slice = std::chrono::milliseconds(spurs_waits().signal_slice_ms.load());
        // Only a slice that runs out with the bit still clear counts toward the limit; if the bit
        // came just at the timeout, the next turn takes it.
        if (me.cv.wait_for(hold, slice) == std::cv_status::timeout && !(load32(word) & bit)) {
            seconds++;
            if (report_turn(g_sleep_lines, kSleepLinesMax))
                std::fprintf(stderr, "[spu_workload] task %u (taskset 0x%08X) sleeping %us in WAIT_SIGNAL\n",
                             task, taskset, seconds);
            if (limit && seconds >= limit) {
                if (report_turn(g_drain_lines, kDrainLinesMax))
                    std::fprintf(
                        stderr,
                        "[spu_workload] task %u (taskset 0x%08X) WS_DRAIN resume after %us (no signal)\n",
                        task, taskset, seconds);
                // Leaves with the bit still clear; the caller gets the same 0 as after a real
                // signal.
                break;
            }
        }
    }
    std::erase(g_waiters, &me);
    hold.unlock();
    spurs_spu_serial_resume(paused);
    t_last_wait_return_ms = now_ms();
    return 0;
}

// Adds an entry without looking for an earlier one, and unpark removes just one match, so calls
// must come in pairs.
void spurs_task_park(uint32_t taskset, uint32_t task, uint32_t object) {
    if (!taskset) return;
    std::lock_guard<std::mutex> hold(g_lock);
    g_parked.push_back({taskset, task, object});
    // Changed under the lock together with the list, but atomic because the line-commit hook reads
    // it without the lock.
    spurs_parked_tasks.fetch_add(1);
}

void spurs_task_unpark(uint32_t taskset, uint32_t task) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (size_t i = 0; i < g_parked.size(); i++)
        if (g_parked[i].taskset == taskset && g_parked[i].task == task) {
            g_parked.erase(g_parked.begin() + static_cast<std::ptrdiff_t>(i));
            spurs_parked_tasks.fetch_sub(1);
            return;
        }
}

uint32_t spurs_parked_count() {
    return spurs_parked_tasks.load();
}

uint32_t spurs_signal_waiter_count() {
    std::lock_guard<std::mutex> hold(g_lock);
    return static_cast<uint32_t>(g_waiters.size());
}

// Signals the taskset's parked tasks that wait on this object or on object 0; an object of 0 in
// the call matches all of them. Returns how many matched.
uint32_t spurs_taskset_wake_parked(uint32_t taskset, uint32_t object) {
    std::vector<uint32_t> tasks;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        for (const Parked& p : g_parked)
            if (p.taskset == taskset && (!object || p.object == object || p.object == 0))
                tasks.push_back(p.task);
    }
    // The ids were copied out first because spurs_task_signal takes the same mutex, which is not
    // recursive; calling it with the lock held would deadlock.
    for (uint32_t t : tasks)
        spurs_task_signal(taskset, t);
    return static_cast<uint32_t>(tasks.size());
}

void spurs_ef_post_bits(uint32_t object, uint16_t bits) {
    if (!object) return;
    std::lock_guard<std::mutex> hold(g_lock);
    for (Owed& o : g_owed)
        if (o.object == object) {
            // Bits for a known object merge: 0x1 and then 0x4 leave one entry with 0x5.
            o.bits |= bits;
            return;
        }
    g_owed.push_back({object, bits});
}

// Hands over all the bits owed to the object and drops its entry, so a second take returns 0 until
// more are posted.
uint32_t spurs_ef_take_bits(uint32_t object) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (size_t i = 0; i < g_owed.size(); i++)
        if (g_owed[i].object == object) {
            uint32_t bits = g_owed[i].bits;
            g_owed.erase(g_owed.begin() + static_cast<std::ptrdiff_t>(i));
            return bits;
        }
    return 0;
}

void spurs_ef_deliver_owed(uint32_t object) {
    static const bool deliver = env_get("SPURS_EF_OBJ_DELIVER") != nullptr;
    static std::atomic<int> lines{0};
    // The switch is tested before the take, so with it off the owed bits stay in the table. The
    // 0x50 bytes checked end exactly after the last of the 16 halfwords at 0x30.
    if (!deliver || !object || !in_guest(object, 0x50)) return;
    uint16_t bits = static_cast<uint16_t>(spurs_ef_take_bits(object));
    if (!bits) return;
    store<uint16_t>(object, bits);
    for (uint32_t i = 0; i < 16; i++)
        store<uint16_t>(object + 0x30 + 2 * i, bits);
    if (report_turn(lines, 8))
        std::printf("[spu] delivered owed bits=0x%04X to object 0x%08X \n", bits, object);
}

// Notes do not add up: two before a take give one wake.
void spurs_taskset_note_wake(uint32_t taskset) {
    if (!taskset) return;
    std::lock_guard<std::mutex> hold(g_lock);
    for (uint32_t t : g_wakes)
        if (t == taskset) return;
    g_wakes.push_back(taskset);
}

uint32_t spurs_taskset_take_wake(uint32_t taskset) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (size_t i = 0; i < g_wakes.size(); i++)
        if (g_wakes[i] == taskset) {
            g_wakes.erase(g_wakes.begin() + static_cast<std::ptrdiff_t>(i));
            return 1;
        }
    return 0;
}

void spurs_signal_line_committed(uint32_t line) {
    // The line store was made under the coherency lock, whose release is an atomic exchange: a
    // waiter that parked (a locked increment) before it tested its bit is seen here.
    if (spurs_parked_tasks.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard<std::mutex> hold(g_lock);
    wake_line_locked(line);
}

void spurs_task_wait_call(SpuContext* ctx) {
    const uint32_t taskset = ls32(ctx, SPURS_LS_TASKSET), task = ls32(ctx, SPURS_LS_TASK_ID);
    const uint32_t object = ls32(ctx, SPURS_LS_WAIT_OBJECT) & ~0xFu;
    spurs_ef_spu_reply(object);
    // A noted wake replaces the wait, so the task goes on without parking. A null taskset skips
    // the wait too, but the steps after it still run.
    if (taskset && !spurs_taskset_take_wake(taskset)) {
        spu_lockstep_block(ctx);
        // Must come before the wait tests the signal bit: a line store committed while the parked
        // count is zero wakes nobody.
        spurs_task_park(taskset, task, object);
        spurs_task_wait_signal(taskset, task);
        spurs_task_unpark(taskset, task);
        spu_lockstep_resume(ctx);
    }
    spurs_ef_deliver_owed(object);
    // The task sees 0 whether a signal, a noted wake or the time limit let it go on.
    ctx->gpr[3][0] = 0;
}

void spurs_task_syscall(SpuContext* ctx) {
    static const int traced_image = env_int("SPU_SYSCALL_IMG", -1);
    static const bool image22_exit_halts = env_get("WYLO_CRI_EXIT_HALT") != nullptr;
    // Only the low four bits choose the call, so a raw value of 0x12 is a wait.
    const uint32_t raw = ctx->gpr[3][0], number = raw & 0xF;
    // Calls from the traced image are printed even after the line limit is used up.
    if (report_turn(g_syscall_lines, kSyscallLinesMax) || ctx->image_id == traced_image) {
        const uint8_t* w = ctx->ls + SPURS_LS_WAIT_OBJECT;
        std::printf("[spu] SPURS taskset syscall num=%u (raw=0x%X args=0x%08X) image=%d link/r0=0x%05X "
                    "wobj@2FDC=0x%02X%02X%02X%02X\n",
                    number, raw, ctx->gpr[4][0], ctx->image_id, spu_lr(ctx), w[0], w[1], w[2], w[3]);
    }
    if (number == SPURS_CALL_WAIT_SIGNAL) {
        spurs_task_wait_call(ctx);
        return;
    }
    if (number == SPURS_CALL_EXIT) {
        // The first exit of this image on a thread returns 0 to the task and lets it run on; the
        // next one halts. With the switch set, the first one halts as well.
        if (ctx->image_id == kImage22 && !image22_exit_halts && t_image22_exits++ == 0) {
            ctx->gpr[3][0] = 0;
            return;
        }
        if (ctx->image_id == kImage22 && report_turn(g_image22_exit_lines, kImage22ExitLinesMax))
            std::fprintf(stderr, "[spu] cri task EXIT #%d -- halting (was spinning)\n",
                         static_cast<int>(t_image22_exits));
        ctx->status = SPU_STATUS_STOPPED;
        spu_halt(ctx);
        return;
    }
    // Other call numbers, the yield among them, answer 0 and the task goes on.
    ctx->gpr[3][0] = 0;
}
