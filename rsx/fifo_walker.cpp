#include "rsx/fifo_walker.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/thread.h"
#include "rsx/display_slots.h"
#include "rsx/fifo_diag.h"
#include "rsx/fifo_pass.h"
#include "rsx/fifo_resync.h"
#include "rsx/gcm_2d.h"
#include "rsx/gcm_env.h"
#include "rsx/gcm_flip.h"
#include "rsx/gcm_refs.h"
#include "src/core/memory/hle_store.h"
#include "src/core/memory/vm_coherent_store.h"
#include "src/core/pending.h"
#include "src/core/process/env.h"
#include "src/core/process/report_cap.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_time.h"
#include "src/kernel/lv2_time_units.h"

RsxMethodState fifo_method_state;

namespace {

constexpr uint32_t kFlipRunOn = 0x10000;      // put this far ahead: the walk goes on past a flip
constexpr uint32_t kRecycleBehind = 0x20000;  // the walker this far past the ring's start
constexpr uint32_t kRecycleRoom = 0x1000;     // the title this close to the ring's end
constexpr uint32_t kStuckPasses = 8;
constexpr uint32_t kTraceMinUs = 20;  // passes longer than this go to the scheduling trace
constexpr uint16_t kTracePassStart = 20, kTracePassEnd = 21;
constexpr uint32_t kWordMask = ~3u;
constexpr int kNoMappingLogs = 16, kNoMappingRepeatLogs = 4, kBadBranchLogs = 8, kCirclingLogs = 8,
              kRecycleLogs = 8, kMisalignedLogs = 8;

std::atomic<int> g_no_mapping_logs{0}, g_bad_branch_logs{0}, g_circling_logs{0}, g_recycle_logs{0},
    g_misaligned_logs{0};
uint32_t g_no_mapping_last = 0xFFFFFFFF;

FifoSettings read_fifo_settings() {
    FifoSettings s{};
    int64_t circle = gcm_env_number("GCM_FIFO_CIRCLE_PASSES", 4);
    s.circle_passes = circle > 0 ? static_cast<uint32_t>(circle) : 0;
    s.sema_acquire = gcm_env_number("GCM_SEMA_ACQUIRE", 1) != 0;
    int64_t ms = gcm_env_number("GCM_SEMA_ACQUIRE_MS", 200);
    s.sema_acquire_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    s.vsync_flip = env_rule_holds(env_get("PS3_GCM_VSYNC_FLIP"), ENV_NOT_0);
    s.block_walk = env_rule_holds(env_get("PS3_GCM_BLOCK_WALK"), ENV_NOT_0);
    s.header_run = env_rule_holds(env_get("PS3_GCM_HEADER_RUN"), ENV_NOT_0);
    s.subch1_2d = gcm_env_number("GCM_SUBCH1_2D", 0) != 0;
    s.get_eq_put = gcm_env_number("GCM_GET_EQ_PUT", 0) != 0;
    return s;
}

// The calling thread's processor-time clock, released when the thread ends.
void release_clock(void* clock) {
    host_thread_cpu_clock_release(reinterpret_cast<uintptr_t>(clock));
}
int64_t thread_cpu_us() {
    thread_local uint64_t clock = 0;
    thread_local bool made = false;
    if (!made) {
        made = true;
        clock = host_thread_cpu_clock_self();
        if (clock && !host_thread_at_exit(release_clock, reinterpret_cast<void*>(clock))) {
            host_thread_cpu_clock_release(clock);
            clock = 0;
        }
    }
    return host_thread_cpu_time_us(clock);
}

uint32_t control_word(uint32_t offset) { return vm_load_raw<uint32_t>(gcm_inject(offset)); }

uint32_t context_current() {
    uint32_t ctx = gcm_state.context_addr.get();
    return ctx ? vm_load_raw<uint32_t>(ctx + 8) : 0;
}

void note_put(uint32_t put) {
    GcmWalker& w = gcm_state.walker;
    if (put == w.last_put) return;
    w.last_put = put;
    w.put_history[w.put_history_next++ % GCM_PUT_HISTORY] = {put, gcm_state.walker_get.get(), context_current(),
                                                             static_cast<uint32_t>(gcm_time_ms())};
    rsx_pacing_add(PACING_PUT_ADVANCES, 1);
    rsx_pacing_stamp(PACING_PUT_LAST);
    if (rsx_pacing_read(PACING_PUT_FIRST) == 0) rsx_pacing_stamp(PACING_PUT_FIRST);
}

void no_mapping(FifoPass& p, uint32_t get) {
    bool repeat = get == g_no_mapping_last;
    if (report_turn(g_no_mapping_logs, repeat ? kNoMappingRepeatLogs : kNoMappingLogs)) {
        g_no_mapping_last = get;
        std::printf("[cellGcmSys] FIFO get=0x%08X has no IO mapping -- resyncing to put=0x%08X\n", get, p.target);
    }
    gcm_state.walker_get.set(p.target);
    gcm_state.walker.return_offset.set(0);
    gcm_state.walker.resume_word = 0;
    p.reason = "no-io-mapping";
}

// When the flip code queued the flip the walker has just reached, into its pacing slot.
void take_flip_stamp() {
    GcmState& g = gcm_state;
    uint32_t read = g.flip_stamp_read.get();
    if (read == g.flip_stamp_write.get()) return;
    rsx_pacing_store(PACING_FLIP_QUEUED, g.flip_stamps[read % GCM_FLIP_STAMPS].get());
    g.flip_stamp_read.set(read + 1);
}

bool flip_word(FifoPass& p, uint32_t w) {
    GcmState& g = gcm_state;
    fifo_diag_flip_word();
    uint32_t get = g.walker_get.add(4);
    int64_t now = lv2_qpc_now();
    rsx_pacing_store(PACING_FLIP_TIME, now);
    rsx_pacing_add(PACING_FLIPS, 1);
    int64_t kick = g.kick_qpc.exchange(0);
    if (kick && kick < now) rsx_pacing_add(PACING_KICK_TO_FLIP, now - kick);
    if ((w & FIFO_QUEUED_FLIP_MASK) == FIFO_QUEUED_FLIP) {
        g.current_display_buffer.set(w & 7);
        uint32_t seq = g.lat_walk_seq.add(1);
        if (sched_latency_enabled()) sched_latency_event('W', "%ld", seq);
        take_flip_stamp();
        g.flip_pending.set(1);
        g.flip_request_count.add(1);
        if (p.settings->vsync_flip && g.queued_flips.get() > 0) {
            g.flip_held.set(1);
            p.reason = "flip";
            p.ended_for_flip = true;
            return false;
        }
    } else {
        gcm_make_flip(w & 0xFF, 0);
    }
    if (p.target >= get && p.target - get >= kFlipRunOn) return true;
    p.reason = "flip";
    p.ended_for_flip = true;
    return false;
}

// The branches the walker refuses to take: into unmapped IO, a RET with no CALL to return to, and a
// CALL while one is pending (the single return offset would be overwritten).
enum BranchFault { BRANCH_UNMAPPED, BRANCH_NO_CALL, BRANCH_NESTED };

void bad_branch(const FifoPass& p, BranchFault fault, const char* kind, uint32_t get, uint32_t to, uint32_t w,
                const char* reason) {
    if (report_turn(g_bad_branch_logs, kBadBranchLogs)) {
        if (fault == BRANCH_UNMAPPED)
            std::printf(
                "[cellGcmSys] FIFO %s to unmapped IO 0x%08X (word 0x%08X) -- not taken, drain stops here\n",
                kind, to, w);
        else if (fault == BRANCH_NO_CALL)
            std::printf(
                "[cellGcmSys] FIFO RET at IO 0x%08X without a CALL (word 0x%08X) -- not taken, drain stops "
                "here\n",
                get, w);
        else
            std::printf(
                "[cellGcmSys] FIFO CALL to IO 0x%08X inside a CALL (word 0x%08X) -- not taken, drain stops "
                "here\n",
                to, w);
    }
    gcm_fifo_diag(get);
    gcm_fifo_resync(reason, p.target);
}

bool jump(FifoPass& p, uint32_t get, uint32_t w) {
    uint32_t to = w & FIFO_TARGET_MASK;
    fifo_diag_jump(get, to, p.target);
    if (!gcm_io_to_ea(to)) return bad_branch(p, BRANCH_UNMAPPED, "JUMP", get, to, w, "unmapped-JUMP"), false;
    if (to == get) {
        // A jump onto itself parks the stream; it is where the title left it only when put is there.
        if (p.target != to) {
            gcm_fifo_diag(get);
            gcm_fifo_resync("jump-park", p.target);
        }
        return false;
    }
    gcm_state.walker_get.set(to);
    return true;
}

bool call(FifoPass& p, uint32_t get, uint32_t w) {
    uint32_t to = w & FIFO_TARGET_MASK;
    if (!gcm_io_to_ea(to)) return bad_branch(p, BRANCH_UNMAPPED, "CALL", get, to, w, "unmapped-CALL"), false;
    if (gcm_state.walker.return_offset.get())
        return bad_branch(p, BRANCH_NESTED, "CALL", get, to, w, "nested-CALL"), false;
    gcm_state.walker.return_offset.set(get + 4);
    gcm_state.walker_get.set(to);
    return true;
}

bool ret(FifoPass& p, uint32_t get, uint32_t w) {
    uint32_t back = gcm_state.walker.return_offset.exchange(0);
    if (!back) return bad_branch(p, BRANCH_NO_CALL, "RET", get, 0, w, "stray-RET"), false;
    gcm_state.walker_get.set(back);
    return true;
}

void cut_short(FifoPass& p) {
    p.cut = true;
    p.reason = "budget";
}

constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// What is rare before a block runs: data past put, a word budget too short for it, a block a budget
// cut short in the last pass. Answers the data word to begin at, or kNoBlock when the pass ends.
[[gnu::noinline]] uint32_t block_start(FifoPass& p, uint32_t get, uint32_t count) {
    // The guest writes a block before it moves put past it: until put covers the whole block,
    // what lies past put is old ring contents.
    if (get < p.target && uint64_t{get} + 4 + 4ull * count > p.target) {
        p.waiting = true;
        return kNoBlock;
    }
    if (count > p.words) {
        // A block larger than a whole budget still runs, in a pass of its own.
        if (p.words < gcm_state.pass_words.get()) return cut_short(p), kNoBlock;
        p.words = count;
    }
    p.words -= count;
    GcmWalker& walker = gcm_state.walker;
    uint32_t skip = walker.resume_io == get ? walker.resume_word : 0;
    walker.resume_word = 0;
    return skip;
}

bool header(FifoPass& p, FifoAt at, uint32_t w) {
    uint32_t get = at.io;
    uint32_t m = fifo_method(w), s = fifo_subchannel(w), count = fifo_count(w);
    uint32_t skip = 0;
    bool past_put = get < p.target && uint64_t{get} + 4 + 4ull * count > p.target;
    if (__builtin_expect(past_put | (count > p.words) | (gcm_state.walker.resume_word != 0), 0)) {
        skip = block_start(p, get, count);
        if (skip == kNoBlock) return false;
    } else {
        p.words -= count;
    }
    if (p.diag->headers) fifo_diag_header(s, m, count);
    uint32_t done = count;
    if (s == 0 && ((m & ~8u) == RSX_FIFO_SEMAPHORE_OFFSET || m == RSX_FIFO_SEMAPHORE_ACQUIRE)) {
        if (!fifo_semaphore_block(p, at, w)) {
            p.acquire_wait = true;  // the header is walked again next pass
            return false;
        }
    } else if (p.fast) {
        done = fifo_fast_block(p, at, w, skip);
    } else {
        done = fifo_word_block(p, at, w, skip);
    }
    if (__builtin_expect(done < count, 0)) {
        // The next pass takes the block up again at its first word not yet run.
        gcm_state.walker.resume_io = get;
        gcm_state.walker.resume_word = done;
        return cut_short(p), false;
    }
    gcm_state.walker_get.set(get + 4 + 4 * count);
    if (__builtin_expect(p.cut, 0)) return cut_short(p), false;
    if (p.fast && p.settings->header_run && p.settings->block_walk) fifo_header_run(p);
    return true;
}

// One command word; false ends the pass.
bool step(FifoPass& p, FifoAt at, uint32_t w) {
    uint32_t get = at.io;
    switch (fifo_kind(w)) {
    case FIFO_KIND_FLIP: return flip_word(p, w);
    case FIFO_KIND_JUMP: return jump(p, get, w);
    case FIFO_KIND_CALL: return call(p, get, w);
    case FIFO_KIND_RET:
        return ret(p, get, w);
    case FIFO_KIND_STRAY:
        fifo_diag_stray(w, get);
        gcm_state.walker_get.set(get + 4);
        return true;
    case FIFO_KIND_HEADER: return header(p, at, w);
    }
    return false;
}

void walk(FifoPass& p) {
    GcmState& g = gcm_state;
    for (;;) {
        uint32_t get = g.walker_get.get();
        if (get == p.target || p.budget == 0) return;
        p.budget--;
        uint32_t ea = gcm_io_to_ea(get);
        if (!ea) return no_mapping(p, get);
        uint32_t w = vm_load_raw<uint32_t>(ea);
        fifo_note_step(p, get, w);
        if (!step(p, {get, ea}, w)) return;
    }
}

// A pass that a work budget cut short counts the steps it took, and each full step budget of them
// counts as one pass that burned its budget: a loop goes round as many times before the walker
// follows the write head as it would without the work budgets.
void check_circling(FifoPass& p) {
    GcmWalker& w = gcm_state.walker;
    uint32_t passes = p.settings->circle_passes;
    if (!passes || (p.budget && !p.cut) || p.waiting || gcm_state.walker_get.get() == p.target) {
        w.circling = w.circle_steps = 0;
        return;
    }
    w.circle_steps += p.steps - p.budget;
    if (p.steps && w.circle_steps < p.steps) return;
    w.circle_steps = p.steps ? w.circle_steps - p.steps : 0;
    if (++w.circling < passes) return;
    if (report_turn(g_circling_logs, kCirclingLogs))
        std::printf("[cellGcmSys] FIFO walker circling (get=0x%08X, put=0x%08X, full budget burned x%d) -- following "
                    "the write head\n",
                    gcm_state.walker_get.get(), p.target, static_cast<int>(passes));
    gcm_fifo_resync("circling", p.target);
}

void check_stuck(const FifoPass& p) {
    GcmWalker& w = gcm_state.walker;
    uint32_t get = gcm_state.walker_get.get();
    // Waiting for the guest's words or for the next pass's budget is no lack of progress.
    if (p.acquire_wait || p.waiting || p.cut || get == p.target || get != w.stuck_get) {
        w.stuck = 0;
        w.stuck_get = get;
    } else if (++w.stuck >= kStuckPasses) {
        gcm_fifo_diag(get);
        gcm_fifo_resync("stuck-get", p.target);
        w.stuck = 0;
    }
}

// Titles whose own context callback never wraps their ring: once the title has run past the end
// and the walker is well behind, jump the ring back to its start.
void recycle_title_ring(FifoPass& p) {
    GcmState& g = gcm_state;
    uint32_t ptr = g.context_ptr_addr.get();
    // A block cut short, or one that waits for put, is taken up where the walker stopped.
    if (!ptr || p.cut || p.waiting) return;
    uint32_t ctx = vm_load_raw<uint32_t>(ptr);
    uint32_t begin = vm_load_raw<uint32_t>(ctx), end = vm_load_raw<uint32_t>(ctx + 4),
             current = vm_load_raw<uint32_t>(ctx + 8);
    uint32_t io_begin = 0;
    bool mapped = gcm_ea_to_io(begin, &io_begin);
    uint32_t get = g.walker_get.get();
    bool behind = false;
    if (!p.ended_for_flip || get == p.target)
        behind = get == p.target || (get > io_begin && get - io_begin >= kRecycleBehind);
    bool ring = begin && end > begin;
    if (ring && current > end) {
        g.walker.ring_overrun = true;
        behind = true;
    }
    if (!ring || current < begin || uint64_t{current} + kRecycleRoom < end || !behind || !g.walker.ring_overrun ||
        !mapped)
        return;
    hle_store_be32(uint64_t{current} + 4 > end ? end - 4 : current, fifo_jump(io_begin));
    hle_store_be32(ctx + 8, begin);
    hle_store_be32(gcm_inject(GCM_CONTROL_PUT), io_begin);
    g.walker_get.set(io_begin);
    g.walker.resume_word = 0;
    if (report_turn(g_recycle_logs, kRecycleLogs))
        std::printf("[cellGcmSys] recycled the title's own ring (ctx=0x%08X begin=0x%08X end=0x%08X) -- its callback "
                    "does not%c",
                    ctx, begin, end, '\n');
    p.target = io_begin;
}

// Put names a byte; the walk stops at the word boundary below it.
uint32_t walk_target(uint32_t put) {
    GcmWalker& w = gcm_state.walker;
    if ((put & ~kWordMask) && put != w.misaligned_put) {
        w.misaligned_put = put;
        if (report_turn(g_misaligned_logs, kMisalignedLogs))
            std::printf("[cellGcmSys] FIFO put 0x%08X is not word aligned -- walking to 0x%08X\n", put,
                        put & kWordMask);
    }
    return put & kWordMask;
}

void publish(const FifoPass& p) {
    GcmState& g = gcm_state;
    uint32_t get = g.walker_get.get();
    gcm_store_and_wake(g.walked_get_wait, g.walked_get_ea, gcm_io_to_ea(get));
    hle_store_be32(gcm_inject(GCM_CONTROL_GET), p.settings->get_eq_put ? p.target : get);
    std::lock_guard<std::mutex> hold(g.ref_lock);
    gcm_publish_ref();
}

} // namespace

const FifoSettings& fifo_settings() { return env_cached<FifoSettings, read_fifo_settings>(); }

void fifo_note_step(const FifoPass& p, uint32_t io, uint32_t w) {
    GcmWalker& walker = gcm_state.walker;
    if (io < p.target) walker.last_walked = io + 4;
    walker.steps[walker.step_next++ % GCM_STEP_RING] = {io, w};
}

void gcm_fifo_walk() {
    GcmState& g = gcm_state;
    fifo_diag_pass_count();
    if (!g.context_addr.get() && !g.bringup.get()) return;
    if (!g.walker.method_state_ready) {
        rsx_method_state_init(&fifo_method_state);
        g.walker.method_state_ready = true;
    }
    uint32_t put = control_word(GCM_CONTROL_PUT);
    note_put(put);
    gcm_2d_new_pass();
    FifoPass p{};
    p.settings = &fifo_settings();
    p.diag = &fifo_diag_switches();
    if (p.diag->pass) fifo_diag_pass_start(put);
    p.put = put;
    p.start_get = g.walker_get.get();
    p.target = g.flip_held.get() ? p.start_get : walk_target(put);
    p.budget = p.steps = g.walk_budget.get();
    p.draws = g.pass_draws.get();
    p.words = g.pass_words.get();
    p.reason = "caught-up";
    p.live = rsx_live_draw_active();
    p.fast = p.live && p.diag->fast_walk;
    // Work that a budget cut off in the last pass comes first: a resync's scan, a blit.
    g.walker.rescue_left = g.rescue_words.get();
    if (gcm_fifo_rescue(g.walker.rescue_left) && gcm_2d_resume())
        walk(p);
    else
        cut_short(p);
    check_circling(p);
    check_stuck(p);
    g.walker.last_work = {p.steps - p.budget, g.pass_words.get() - p.words, g.pass_draws.get() - p.draws,
                          gcm_2d_pass_pixels(), g.rescue_words.get() - g.walker.rescue_left};
    fifo_diag_pass_end(p.reason, p.start_get, p.target);
    recycle_title_ring(p);
    publish(p);
}

void cellGcm_rsx_process_fifo() {
    GcmState& g = gcm_state;
    if (!vm_base) return;
    int64_t start = lv2_qpc_now(), cpu = -1;
    {
        std::lock_guard<std::mutex> hold(g.walker_lock);
        if (!g.flip_held.get() && (control_word(GCM_CONTROL_PUT) & kWordMask) != g.walker_get.get()) {
            rsx_sync_render_thread();
            int64_t before = thread_cpu_us();
            gcm_fifo_walk();
            cpu = thread_cpu_us() - before;
        } else {
            gcm_fifo_walk();
        }
    }
    int64_t end = lv2_qpc_now();
    rsx_pacing_add(PACING_FIFO_TICKS, end - start);
    if (sched_trace_on.load(std::memory_order_relaxed) && end - start > lv2_qpc_frequency() / 1000000 * kTraceMinUs) {
        sched_trace_at(kTracePassStart, 0, 0, static_cast<uint64_t>(start));
        sched_trace_at(kTracePassEnd, 0, 0, static_cast<uint64_t>(end));
    }
    if (cpu >= 0) rsx_pacing_add(PACING_FIFO_CPU, cpu);
}

void cellGcm_syscall_set_fifo(uint32_t put, uint32_t get) {
    hle_store_be32(gcm_inject(GCM_CONTROL_PUT), put);
    hle_store_be32(gcm_inject(GCM_CONTROL_GET), get);
    gcm_state.walker_get.set(get & kWordMask); // command words lie on word boundaries
    gcm_state.walker.return_offset.set(0);
    gcm_state.walker.resume_word = 0;
}

uint32_t cellGcm_walk_offset() { return gcm_state.walker_get.get(); }
uint32_t cellGcm_walk_io2ea(uint32_t io) { return gcm_io_to_ea(io); }
RsxMethodState* gcm_walker_method_state() { return &fifo_method_state; }
