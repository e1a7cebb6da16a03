/*
 * Moves the game's pad reading from its keyread thread to the main thread. hook_late_input_frame
 * runs once per main loop frame: it first stops the posts to the keyread thread, tries the
 * take-over a frame later, and from then on runs hook_keyread_step each frame. The take-over
 * succeeds only when the thread is seen waiting on its semaphore; otherwise the stop is undone and
 * the game keeps reading the pads. The stop flag and post counters in hook_fbc are shared with
 * other threads, hence atomic.
 */
#include "src/platform/late_input.h"

#include <chrono>
#include <thread>

#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/pending.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/match_rules.h"
#include "src/platform/replay_steps.h"

namespace {

HookWaits g_waits;
bool g_gave_up = false;

using Clock = std::chrono::steady_clock;

uint64_t call_game(uint32_t code, uint64_t r3 = 0) {
    return guest_call_ct(code, hook_addrs.toc_word, r3, 0, 0, 0, 0, 0, 0, 0);
}

// True only when nothing can still wake the thread: posts are stopped, none is in flight, the
// thread has entered its wait, and the semaphore has a waiter and no count. The id comes from game
// memory, so its range is checked first.
bool keyread_parked() {
    uint32_t id = game_peek32(hook_addrs.keyread_sem);
    return id >= 1 && id <= HOOK_SEM_IDS && hook_fbc.keyread_stopped.load() &&
           hook_fbc.keyread_posts_in_flight.load() == 0 && hook_fbc.keyread_in_wait.load() != 0 &&
           hook_sem_parked(id);
}

uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void store_pad_word(uint32_t ring, uint32_t entry, uint16_t word) {
    hle_store_be16(ring + 2 * entry, word);
}

} // namespace

void hook_set_waits(const HookWaits& waits) {
    g_waits = waits;
}

const HookWaits& hook_waits() {
    return g_waits;
}

bool hook_sem_parked(uint32_t id) {
    if (id < 1 || id > HOOK_SEM_IDS) return false;
    const Lv2Semaphore& s = lv2_semaphore_table[id - 1];
    return s.active.load() && s.value.load() == 0 && lv2_waiters_of(lv2_semaphore_table, id) > 0;
}

// An id outside 1..256 is neither parked nor busy, so !hook_sem_parked(id) alone does not mean
// busy.
bool hook_sem_busy(uint32_t id) {
    if (id < 1 || id > HOOK_SEM_IDS) return false;
    return lv2_semaphore_table[id - 1].active.load() && !hook_sem_parked(id);
}

bool hook_late_input_gave_up() {
    return g_gave_up;
}

// Waits for the keyread thread to park, giving up the frame lock meanwhile because that thread may
// need it to reach its wait. Returns at once when it is parked already, unless the take-over test
// wants the long way.
bool hook_keyread_takeover(PpuContext* ctx) {
    bool at_entry = keyread_parked();
    if (at_entry && !hook_settings.takeover_test) return true;
    uint32_t lock = hook_addrs.frame_lock;
    uint32_t me = ctx->tid ? static_cast<uint32_t>(ctx->tid) : HOOK_LOCK_OWNER_NO_ID;
    uint32_t n = 0;
    // The lock is handed over only if this thread owns it; otherwise n stays 0 and nothing is
    // released or taken back.
    if (game_peek32(lock) == me) {
        n = game_peek32(lock + HOOK_LOCK_COUNT_OFFSET);
        if (n > HOOK_LOCK_RECURSION_MAX) {
            net_log("take-over: the frame lock's recursion count %u is past %u; it is released %u times", n,
                    HOOK_LOCK_RECURSION_MAX, HOOK_LOCK_RECURSION_MAX);
            n = HOOK_LOCK_RECURSION_MAX;
        }
        for (uint32_t i = 0; i < n; i++)
            call_game(hook_addrs.lock_release, lock);
    }
    bool released = n > 0;
    Clock::time_point start = Clock::now();
    bool parked = keyread_parked();
    while (!parked && elapsed_ms(start) <= g_waits.takeover_limit_ms) {
        // Wait in short rounds: the event only shortens a round, and the parked state is read
        // again even if no signal comes.
        hook_fbc.keyread_event.wait_for(std::chrono::milliseconds(g_waits.takeover_round_ms));
        // A replay's commands and the SELECT exit are still served here, since this loop can hold
        // the main thread for seconds.
        if (net_replay_mode()) {
            hook_replay_command_poll();
            NetLocalPad pad;
            if (hook_replay_controls_on() && net_read_local_pad(&pad) >= 0 && pad.len > 0 &&
                (pad.button[2] & HOOK_PAD_SELECT))
                hook_replay_exit(REPLAY_END_SELECT, true);
        }
        parked = keyread_parked();
    }
    if (released) {
        call_game(hook_addrs.lock_take, lock);
        // One take gives a count of 1, so a deeper recursion is written back by hand: with n = 3
        // the lock is released three times, taken once and its count set to 3, which the caller's
        // own releases then match.
        if (n != 1) hle_store_be32(lock + HOOK_LOCK_COUNT_OFFSET, n);
    }
    net_log("take-over: the keyread thread was %s at the take-over frame; %s after %llu ms%s",
            at_entry ? "parked" : "still busy", parked ? "parked" : "STILL NOT PARKED",
            static_cast<unsigned long long>(elapsed_ms(start)),
            released ? " (frame lock handed over and taken back)" : "");
    return parked;
}

void hook_keyread_step() {
    // A pending request skips the whole step, so neither ring gets a word and the counters stay as
    // they are.
    if (game_peek32(hook_addrs.keyread_request) != 0) return;
    call_game(hook_addrs.step_a);
    hle_store_be32(hook_addrs.key_block + HOOK_KEY_BLOCK_CLEAR, 0);
    call_game(hook_addrs.step_b);
    if (game_peek32(hook_addrs.scene_change) != 0) call_game(hook_addrs.step_scene);
    // Worked out once, before the pad calls, so both players' words land in the same entry.
    // Counter 35 gives entry 3: player 1's word goes to offset 6 and player 2's to 0x20 + 6 =
    // 0x26.
    uint32_t entry = game_peek32(hook_addrs.counter_s) % HOOK_RING_ENTRIES;
    uint16_t w1 = static_cast<uint16_t>(call_game(hook_addrs.step_pad, 0));
    bool unit_on = !hook_fbc.late_input;
    // The offline aid and the practice tools are for offline play, the late-input mode above all:
    // they take both words. Without them player 1's word is in its ring before player 2's is read,
    // as the game's own step has it.
    bool aid = !unit_on && hook_offline_auto_skip_on();
    bool tools = !unit_on && hook_practice_tools_apply();
    if (!unit_on && !aid && !tools) store_pad_word(hook_addrs.pad_rings, entry, w1);
    uint16_t w2 = static_cast<uint16_t>(call_game(hook_addrs.step_pad, 1));
    if (unit_on) {
        bool prompt_run = !net_active() && fight_practice_active();
        // Checked on both sides of the two calls: first so that they see no buttons while a prompt
        // holds the pads, then to clear whatever they put into the words.
        if (prompt_run && ui_prompt_holds_pads()) w1 = w2 = 0;
        hook_practice_frame(&w1, &w2);
        hook_offline_auto_skip(&w1, &w2);
        if (prompt_run && ui_prompt_holds_pads()) w1 = w2 = 0;
        store_pad_word(hook_addrs.pad_rings, entry, w1);
    } else if (aid || tools) {
        if (tools) hook_practice_frame(&w1, &w2);
        if (aid) hook_offline_auto_skip(&w1, &w2);
        store_pad_word(hook_addrs.pad_rings, entry, w1);
    }
    store_pad_word(hook_addrs.pad_rings + HOOK_RING_P2, entry, w2);
    call_game(hook_addrs.step_advance);
    call_game(hook_addrs.step_count);
}

void hook_late_input_frame(PpuContext* ctx) {
    if (g_gave_up) return;
    FrameBoundaryContext& f = hook_fbc;
    if (!f.pads_taken) {
        f.main_loop_frames++;
        // No semaphore id yet, so there is nothing to stop; the next frame looks again.
        if (game_peek32(hook_addrs.keyread_sem) == 0) return;
        if (!f.keyread_stopped.load()) {
            // The flag goes up before the count is read, so the loop below waits out the posts
            // already under way.
            f.keyread_stopped.store(1);
            while (f.keyread_posts_in_flight.load() != 0)
                std::this_thread::yield();
            // Leaves the thread one frame to reach its wait: stopped in loop frame 10, it is taken
            // over in frame 11.
            f.takeover_frame = f.main_loop_frames + 1;
            return;
        }
        if (f.main_loop_frames < f.takeover_frame) return;
        if (!hook_keyread_takeover(ctx)) {
            g_gave_up = true;
            // Takes back the stop raised above, or the keyread thread would stay without posts
            // while nobody else reads the pads.
            f.keyread_stopped.store(0);
            net_log("late input: the keyread thread does not park -- the game reads the pads itself");
            return;
        }
        f.main_tid = static_cast<int64_t>(ctx->tid);
        // From now on this block is skipped. The current call goes on to the pad step, so the
        // take-over frame has its input too.
        f.pads_taken = 1;
        net_log(
            "late input: the pads are read at the top of each frame by the main thread (main loop frame %u; "
            "QV_LATE_INPUT=0 leaves it to the game's keyread thread)",
            f.main_loop_frames);
    }
    // The pad step belongs to the thread that made the take-over; a call from another one does
    // nothing.
    if (static_cast<int64_t>(ctx->tid) != f.main_tid) return;
    // Published for the round-start state's call, which refuses by itself where it may not keep.
    f.parked_main = ctx;
    hook_practice_round_start_frame();
    if (sched_latency_enabled()) sched_latency_event('B', "%u", game_peek32(hook_addrs.game_frame));
    hook_keyread_step();
}
