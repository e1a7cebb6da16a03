/*
 * Puts hooks in the system-call table around the semaphore calls and turns the main thread's wait
 * on the frame semaphore into the frame boundary. The handlers found in the table are saved at
 * installation, and the hooks reach the real calls through them. Waits and posts on the
 * key-reading semaphore are counted and signalled so that its thread can be stopped and watched.
 * With tracing on, further calls are counted per thread and object and reported at intervals. The
 * rest handles a closed window, which ends the process after the session's results are out.
 */
#include "src/platform/slot_hooks.h"
#include "src/platform/rollback_slots.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "host/process.h"
#include "src/core/pending.h"
#include "src/platform/control_slots.h"
#include "src/platform/frame_boundary.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/match_rules.h"
#include "src/platform/rb_mode.h"
#include "src/platform/replay_steps.h"
#include "src/platform/result_files.h"

namespace {

struct SemCounts {
    std::atomic<uint32_t> waits{0}, posts{0};
};
// The last entry is the count. The name, slot and hook tables are indexed by these values, so all
// of them must keep this order.
enum TracedCall { kCondWait, kQueueReceive, kMutexLock, kUsleep, kTracedCalls };
constexpr const char* kTracedNames[kTracedCalls] = {"sys_cond_wait", "sys_event_queue_receive",
                                                    "sys_mutex_lock", "sys_timer_usleep"};
constexpr int kTracedSlots[kTracedCalls] = {HOOK_SLOT_COND_WAIT, HOOK_SLOT_QUEUE_RECEIVE,
                                            HOOK_SLOT_MUTEX_LOCK, HOOK_SLOT_USLEEP};

struct SlotHooks {
    std::atomic<bool> installed{false};
    bool trace = false;
    Lv2SyscallHandler wait = nullptr, post = nullptr, allocate = nullptr;
    Lv2SyscallHandler traced[kTracedCalls] = {};
    SemCounts sems[HOOK_TRACE_IDS][HOOK_TRACE_IDS];
    std::atomic<uint32_t> calls[kTracedCalls][HOOK_TRACE_IDS][HOOK_TRACE_IDS];
    std::atomic<uint64_t> last_report_ms{0};
};
SlotHooks g_hooks;

using Clock = std::chrono::steady_clock;
const Clock::time_point g_start = Clock::now();

uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count());
}

bool on_main(const PpuContext* ctx) {
    return static_cast<int64_t>(ctx->tid) == hook_fbc.main_tid;
}

int64_t real_wait(PpuContext* ctx) {
    // The saved handler is called and not the table entry, which is hook_frame_sem_wait itself and
    // would enter the boundary again.
    return g_hooks.wait(ctx, &lv2_syscall_table);
}

template <int Call> int64_t trace_count_call(PpuContext* ctx, Lv2SyscallTable* table) {
    // The masks keep both indexes inside the table, which needs HOOK_TRACE_IDS to be a power of
    // two. Larger ids share a counter with a small one, whereas the semaphore counts leave them
    // out.
    g_hooks.calls[Call][ctx->tid & (HOOK_TRACE_IDS - 1)][ctx->gpr[3] & (HOOK_TRACE_IDS - 1)].fetch_add(1);
    return g_hooks.traced[Call](ctx, table);
}
constexpr Lv2SyscallHandler kTraceHooks[kTracedCalls] = {
    trace_count_call<kCondWait>, trace_count_call<kQueueReceive>, trace_count_call<kMutexLock>,
    trace_count_call<kUsleep>};

void append_pair(std::string* line, const char* format, uint32_t t, uint32_t o, uint32_t a, uint32_t b = 0) {
    char text[48];
    // Formats with three fields simply ignore `b`; snprintf evaluates and drops surplus arguments.
    std::snprintf(text, sizeof text, format, t, o, a, b);
    *line += text;
}

void test_stall() {
    FrameBoundaryContext& f = hook_fbc;
    // A length of 0 turns the stalls off before the countdown is touched. Otherwise each call
    // takes one off, and a countdown of 3 stalls on the third call.
    if (f.stall_ms == 0 || --f.stall_countdown != 0) return;
    // This runs before the log line and the sleep, so both use the values it leaves in the
    // context.
    hook_stall_next(&f);
    if (++f.stalls <= HOOK_STALL_LINES)
        net_log("QV_TEST_HITCH: the main thread stalls %u ms (every %u..%u frames)", f.stall_ms, f.stall_min,
                f.stall_max);
    std::this_thread::sleep_for(std::chrono::milliseconds(f.stall_ms));
}

[[noreturn]] void window_close_exit(int code) {
    fight_report_window_closed();
    // Flushed by hand, so that the last lines do not depend on what the immediate exit does with
    // buffered output.
    std::fflush(stdout);
    std::fflush(stderr);
    host_exit_now(code);
}

} // namespace

void hook_slot_hooks_install(Lv2SyscallTable* table, bool trace) {
    // Saving a hook as its own saved handler would make each call loop into itself.
    if (table->entry[HOOK_SLOT_SEM_WAIT] == hook_frame_sem_wait) return;
    // The real handlers are saved before the entries are replaced, since every hook calls on
    // through them. A second installation returned above, so it cannot switch tracing on later.
    g_hooks.wait = table->entry[HOOK_SLOT_SEM_WAIT];
    g_hooks.post = table->entry[HOOK_SLOT_SEM_POST];
    table->entry[HOOK_SLOT_SEM_WAIT] = hook_frame_sem_wait;
    table->entry[HOOK_SLOT_SEM_POST] = hook_frame_sem_post;
    g_hooks.trace = trace;
    if (trace) {
        for (int c = 0; c < kTracedCalls; c++) {
            g_hooks.traced[c] = table->entry[kTracedSlots[c]];
            table->entry[kTracedSlots[c]] = kTraceHooks[c];
        }
        g_hooks.allocate = table->entry[HOOK_SLOT_MEMORY_ALLOCATE];
        table->entry[HOOK_SLOT_MEMORY_ALLOCATE] = hook_trace_memory_allocate;
        // The first interval starts now; from 0 it would start at program load.
        g_hooks.last_report_ms.store(now_ms());
    }
    // Set last, so a true answer means that the handlers are saved and the entries replaced.
    g_hooks.installed.store(true);
}

bool hook_slot_hooks_installed() {
    return g_hooks.installed.load();
}

void hook_trace_report_if_due(uint64_t at_ms) {
    uint64_t last = g_hooks.last_report_ms.load();
    // Several threads can find the report due at once; the exchange succeeds for one of them and
    // the others leave.
    if (at_ms < last + HOOK_TRACE_REPORT_MS || !g_hooks.last_report_ms.compare_exchange_strong(last, at_ms))
        return;
    std::string line = "sem stats (tid:sem waits/posts):";
    for (uint32_t t = 0; t < HOOK_TRACE_IDS; t++)
        for (uint32_t s = 0; s < HOOK_TRACE_IDS; s++) {
            // Reading and clearing are one step, so a count added meanwhile falls into the next
            // report instead of being lost.
            uint32_t w = g_hooks.sems[t][s].waits.exchange(0), p = g_hooks.sems[t][s].posts.exchange(0);
            if (w || p) append_pair(&line, " %d:%d %u/%u", t, s, w, p);
        }
    net_log("%s", line.c_str());
    for (int c = 0; c < kTracedCalls; c++) {
        line = std::string(kTracedNames[c]) + " (tid:obj calls):";
        for (uint32_t t = 0; t < HOOK_TRACE_IDS; t++)
            for (uint32_t o = 0; o < HOOK_TRACE_IDS; o++)
                if (uint32_t n = g_hooks.calls[c][t][o].exchange(0)) append_pair(&line, " %d:%d %u", t, o, n);
        net_log("%s", line.c_str());
    }
}

int64_t hook_frame_sem_wait(PpuContext* ctx, Lv2SyscallTable* table) {
    FrameBoundaryContext& f = hook_fbc;
    uint32_t s = static_cast<uint32_t>(ctx->gpr[3]);
    if (g_hooks.trace) {
        if (ctx->tid < HOOK_TRACE_IDS && s < HOOK_TRACE_IDS) g_hooks.sems[ctx->tid][s].waits.fetch_add(1);
        hook_trace_report_if_due(now_ms());
    }
    uint32_t keyread = game_peek32(hook_addrs.keyread_sem);
    // A zero word would otherwise match a wait on id 0, so it counts as no semaphore; the frame
    // semaphore is tested the same way.
    if (keyread != 0 && keyread == s) {
        // The mark and the count are set before the signal and before the thread blocks, so a
        // listener woken by the event sees it as waiting.
        f.keyread_in_wait.store(1);
        f.keyread_waits.fetch_add(1);
        f.keyread_event.signal();
        int64_t r = g_hooks.wait(ctx, table);
        f.keyread_in_wait.store(0);
        f.keyread_wakes.fetch_add(1);
        return r;
    }
    if (s < HOOK_DRAIN_SLOTS && f.drain[s]) {
        // The flag goes up before the signal, so the woken thread finds it set.
        f.drain_waited[s] = 1;
        f.drain_event.signal();
    }
    if (s != 0 && s == f.loader_sem) f.drain_event.signal();
    uint32_t frame_sem = game_peek32(hook_addrs.frame_sem);
    if (frame_sem == 0 || frame_sem != s) return g_hooks.wait(ctx, table);
    bool main = on_main(ctx);
    if (main && !rb_resimulating() && net_replay_mode()) hook_replay_status_step(ctx);
    if (main) {
        // hook_frame_wait later borrows this context to wait on the main thread's behalf.
        f.parked_main = ctx;
        // In a re-simulated frame hook_frame_sem_post swallows the frame's post, so a real wait
        // would have none to take. The boundary runs at once and the game sees a successful wait.
        if (rb_resimulating() && !hook_replay_commanded()) {
            hook_frame_boundary(ctx);
            return 0;
        }
        if (f.lockstep_on.load() && net_replay_mode()) {
            // The replay path does its own waiting through real_wait, and the boundary follows
            // whatever it returned.
            int64_t r = hook_replay_wait_path(ctx, real_wait);
            hook_frame_boundary(ctx);
            return r;
        }
        // With an early check pending the boundary runs without waiting for the post.
        if (hook_rb_net_early_pending()) {
            hook_frame_boundary(ctx);
            return 0;
        }
    }
    int64_t r = g_hooks.wait(ctx, table);
    // A failed wait hands its error to the game and runs no boundary, so it does not count as a
    // frame.
    if (r != 0) return r;
    // Another thread waiting on the frame semaphore still reaches the boundary, but without the
    // test stall.
    if (!main) {
        hook_frame_boundary(ctx);
        return 0;
    }
    test_stall();
    hook_frame_boundary(ctx);
    return 0;
}

int64_t hook_frame_sem_post(PpuContext* ctx, Lv2SyscallTable* table) {
    FrameBoundaryContext& f = hook_fbc;
    uint32_t s = static_cast<uint32_t>(ctx->gpr[3]);
    if (g_hooks.trace && ctx->tid < HOOK_TRACE_IDS && s < HOOK_TRACE_IDS)
        g_hooks.sems[ctx->tid][s].posts.fetch_add(1);
    uint32_t keyread = game_peek32(hook_addrs.keyread_sem);
    if (keyread != 0 && keyread == s) {
        // Counted before the stop flag is read, so code that sets the flag and then waits for this
        // count to reach zero misses no post on its way.
        f.keyread_posts_in_flight.fetch_add(1);
        // A stopped thread gets no post unless its request word is set. The dropped post still
        // returns 0, so the game takes it as done.
        if (f.keyread_stopped.load() && game_peek32(hook_addrs.keyread_request) == 0) {
            f.keyread_posts_dropped.fetch_add(1);
            f.keyread_posts_in_flight.fetch_sub(1);
            return 0;
        }
        int64_t r = g_hooks.post(ctx, table);
        f.keyread_posts_in_flight.fetch_sub(1);
        return r;
    }
    if (rb_resimulating() && s == game_peek32(hook_addrs.frame_sem)) {
        hook_rb_net_note_frame_post();
        return 0;
    }
    return g_hooks.post(ctx, table);
}

int64_t hook_trace_memory_allocate(PpuContext* ctx, Lv2SyscallTable* table) {
    // The real call runs first, because the address that r5 points to is filled only by its
    // success.
    int64_t r = g_hooks.allocate(ctx, table);
    uint32_t out = static_cast<uint32_t>(ctx->gpr[5]);
    if (r == 0 && out != 0)
        net_log("sys_memory_allocate(0x%X) -> 0x%08X", static_cast<uint32_t>(ctx->gpr[3]), game_peek32(out));
    return r;
}

void hook_frame_wait(bool take) {
    PpuContext* ctx = hook_fbc.parked_main;
    if (!ctx) return;
    // These registers belong to the main thread's own parked call, so they are put back after the
    // borrowed waits.
    uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4];
    auto set_args = [ctx] {
        ctx->gpr[3] = game_peek32(hook_addrs.frame_sem);
        ctx->gpr[4] = 0;
    };
    set_args();
    if (!take) {
        // This goes straight to the saved handler, so a wait from inside the boundary does not
        // start another one.
        g_hooks.wait(ctx, &lv2_syscall_table);
    } else {
        Lv2SyscallHandler trywait = lv2_syscall_table.entry[HOOK_SLOT_SEM_TRYWAIT];
        if (trywait && trywait != lv2_syscall_unimplemented) trywait(ctx, &lv2_syscall_table);
        // The arguments are set again because the try-wait may have changed the registers.
        set_args();
        fight_debug_frame_hook(ctx);
    }
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
}

void hook_window_closed() {
    FrameBoundaryContext& f = hook_fbc;
    // Only the first close runs the exit. A later one sleeps for a while and returns, leaving the
    // first to end the process.
    if (f.exit_latch.exchange(1)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(hook_waits().close_again_ms));
        return;
    }
    // Leaving counts as quitting a session only with netplay active in a mode other than 1; late
    // input rules it out unless there is a control directory.
    bool leaving = net_active() && net_mode() != 1 && (!f.late_input || f.control_dir);
    if (net_replay_mode()) {
        HookReplayStatus st = hook_replay_status();
        net_log("replay window close: last boundary frame %u, active %d, idle %d, paused %d, mode %u -> %u, "
                "live %d",
                st.last_frame, st.active, st.idle, st.paused, st.mode_from, st.mode_to, st.live);
    }
    int code = 0;
    if (leaving) {
        // The results, the confirmed frames and the recording are finished before the peer is
        // told, as the process ends right after.
        hook_session_result_at_end("quit");
        net_flush_confirmed_frames();
        replay_recorder_stop("quit");
        net_log("the game window was closed: this player leaves the session (quit); the peer is told (exit "
                "code 7)");
        net_send_bye_at_exit();
        code = HOOK_EXIT_SESSION_QUIT;
    }
    window_close_exit(code);
}

int32_t hook_esc_confirm() {
    // Unlike the test in hook_window_closed, late input gives 0 here even with a control
    // directory.
    return net_active() && net_mode() != 1 && !hook_fbc.late_input ? 1 : 0;
}

uint8_t hook_session_failed_late(const char* reason) {
    net_log("the main thread did not end the session in time; ending it from the network thread");
    return hook_session_fatal_from_thread(reason);
}
