/*
 * Keeps the game state from the start of a round and puts it back when a reset asks for it,
 * instead of just moving the fighters. practice_round_start_frame runs the cycle: try to keep the
 * state, watch for option words changed in a pause, then serve a waiting reset. Keep and restore
 * go through practice_round_state, which returns 1 for done, 0 for not possible yet and -1 for
 * refused; callers retry on 0 up to a limit, then settle for moving the places. keep_status holds
 * the decision: 0 open, 1 kept, 2 given up.
 */
#include "control/practice_round_state.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "libs/cellAtrac.h"
#include "rollback/capsule.h"
#include "rollback/rng.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "rollback/sync_state.h"
#include "src/core/net_slots.h"
#include "src/core/replay_slots.h"
#include "src/core/syscall/syscall_numbers.h"
#include "src/core/syscall/syscall_table.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/hook_state.h"
#include "src/platform/rb_mode.h"

PracticeRoundState practice_round;
PracticeRoundFrame practice_round_frame_state;
PracticeRoundAddrs practice_round_addrs;

namespace {

constexpr const char* kNotOffline = "not a game started for offline play";
constexpr const char* kLoadersBusy = "the loaders did not rest";

// Refuses during net play, replays, replay recording and resimulation, or with a control directory
// set. The main thread must also be parked, since keep copies its context and restore writes over
// it.
bool runtime_allowed(PpuContext** main) {
    const FrameBoundaryContext& f = hook_fbc;
    if (practice.config.ctl_dir || net_active() || net_replay_mode() || replay_recording_active() ||
        rb_resimulating())
        return false;
    if (!f.pads_taken || !f.parked_main || static_cast<int64_t>(f.parked_main->tid) != f.main_tid)
        return false;
    *main = f.parked_main;
    return true;
}

void runtime_sleep() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool runtime_save(std::vector<uint8_t>* capsule, std::vector<uint8_t>* generators) {
    return rb_rand_save(generators) && rb_capsule_save(capsule);
}

// Asked before the capsule is loaded, so generators that do not fit are found while the game is
// still untouched.
bool runtime_fit(const std::vector<uint8_t>& generators) {
    return rb_rand_load(generators, false);
}

bool runtime_load(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& generators) {
    if (!rb_capsule_load(&capsule)) return false;
    rb_rand_load(generators, true);
    return true;
}

// No count left and a thread waiting: whoever serves this semaphore has run out of work.
bool semaphore_resting(uint32_t id) {
    return practice_sem_get_value(id) == 0 && practice_sem_waiters(id) >= 1;
}

// Joins the two option ranges under one index: i = PR_OPTION_RANGE1_WORDS is the first word of
// options2, and a word takes 4 bytes.
uint32_t option_word(int i) {
    const PracticeRoundAddrs& a = practice_round_addrs;
    return i < PR_OPTION_RANGE1_WORDS ? a.options1 + 4u * static_cast<uint32_t>(i)
                                      : a.options2 + 4u * static_cast<uint32_t>(i - PR_OPTION_RANGE1_WORDS);
}

// Blocks the caller for up to PR_QUIET_TRIES naps, with one more look after the last of them.
bool wait_quiet() {
    for (uint32_t i = 0; i < PR_QUIET_TRIES; i++) {
        if (practice_round_ops.quiet()) return true;
        practice_round_ops.sleep_ms();
    }
    return practice_round_ops.quiet();
}

void forget() {
    PracticeRoundState& s = practice_round;
    s.capsule.clear();
    // Clearing alone would hold on to the memory, and a capsule is measured in megabytes.
    s.capsule.shrink_to_fit();
    s.generators.clear();
    s.context = PpuContext{};
    s.reader_id = 0;
    s.reader_count = -1;
    s.kept = false;
}

int32_t keep(PpuContext* main) {
    PracticeRoundState& s = practice_round;
    uint32_t reader = game_peek32(practice_round_addrs.reader_id);
    rb_state_exclude_configured();
    practice_exclude_atrac_rings();
    // Saved into locals first: a failed save leaves practice_round as it was, and the 0 lets
    // try_keep ask again on a later frame.
    std::vector<uint8_t> capsule, generators;
    if (!practice_round_ops.save(&capsule, &generators)) return 0;
    s.capsule = std::move(capsule);
    s.generators = std::move(generators);
    s.context = *main;
    s.reader_id = reader;
    s.reader_count = practice_sem_get_value(reader);
    s.kept = true;
    net_log("practice: the round's first state kept (%.0f MB)",
            static_cast<double>(s.capsule.size()) / (1 << 20));
    return 1;
}

// The checks come first, so a refusal leaves the game as it is. After the load come the main
// thread's context, the reader semaphore's count, the sound and the frame semaphore, so that they
// go with the restored memory.
int32_t restore(PpuContext* main) {
    PracticeRoundState& s = practice_round;
    uint32_t reader = game_peek32(practice_round_addrs.reader_id);
    if (!practice_round_ops.generators_fit(s.generators)) {
        net_log("practice: the kept state's generators do not fit -- not put back");
        return -1;
    }
    // Another reader id means the kept count belongs to a different semaphore and must not be put
    // on this one. A negative kept count means there was no reader to compare.
    if (s.reader_count >= 0 && (reader != s.reader_id || practice_sem_get_value(reader) < 0)) {
        net_log("practice: the reader is another one than at the round's start -- state not put back");
        return -1;
    }
    rb_state_exclude_configured();
    practice_exclude_atrac_rings();
    if (!practice_round_ops.load(s.capsule, s.generators)) return 0;
    // The context is replaced whole, but the id must stay that of the running thread.
    uint64_t tid = main->tid;
    *main = s.context;
    main->tid = tid;
    if (s.reader_count >= 0) practice_sem_set_value(reader, s.reader_count);
    rb_sound_reset();
    practice_drain_game_semaphore(main);
    return 1;
}

void back_to_undecided() {
    PracticeFight& f = practice.fight;
    practice_round_state(PRO_FORGET);
    practice.round.keep_status = 0;
    practice_round_frame_state.keep_wait = 0;
    f.places_only_code = f.restored_code = f.waiting_code = 0;
    practice_log("left the fight: the round's first state forgotten");
}

// Clearing waiting_code ends the tries for this reset; places_only_code passes its code on for a
// reset that only moves the fighters.
void places_only(int32_t code, const char* why) {
    practice_log("the round's first state did not come back (%s): this reset moves the places", why);
    practice.fight.places_only_code = code;
    practice.fight.waiting_code = 0;
}

void hash_line() {
    practice_log("hash %u %u %016llx", practice_round_frame_state.restores, practice.fight.test_frame,
                 static_cast<unsigned long long>(practice_state_hash()));
}

void restored(int32_t code) {
    PracticeRoundFrame& r = practice_round_frame_state;
    PracticeFight& f = practice.fight;
    // The restore brings back the round's old option words, so those changed in the pause menu are
    // written again.
    practice_option_words_apply();
    f.restored_code = code;
    f.waiting_code = 0;
    f.test_frame = 0;
    r.restores++;
    f.test_restores = r.restores;
    // The pending reset, timers, taps and trackers below date from before the restore and would
    // otherwise act on the restored round.
    f.pending_reset = 0;
    f.probe.active = false;
    f.replace_tick = f.facing_tick = 0;
    f.player_tap = f.dummy_tap = 0;
    f.back_turn_pending = false;
    f.delay = PracticeDelayLine{};
    f.counter = PracticeCounterTrigger{};
    practice_log("reset %u: the round's first state is back", r.restores);
    if (practice.config.test) hash_line();
}

void waiting(int32_t code) {
    PracticeRoundFrame& r = practice_round_frame_state;
    if (practice.config.state_refuse) {
        places_only(code, "refused");
        practice_round_state(PRO_FORGET);
        practice.round.keep_status = 2;
        return;
    }
    // Read before the restore, which can bring back older bytes; afterwards those that differ are
    // written again, so the dummy's present action bytes outlast the reset.
    uint8_t actions[3];
    for (int i = 0; i < 3; i++)
        actions[i] = practice_peek8(practice.addrs.dummy_action[i] + PR_DUMMY_ACTION_BYTE);
    int32_t result = practice_round_state(PRO_RESTORE);
    if (result < 0) {
        places_only(code, "refused");
        practice_round_state(PRO_FORGET);
        practice.round.keep_status = 2;
    } else if (result == 1) {
        for (int i = 0; i < 3; i++) {
            uint32_t a = practice.addrs.dummy_action[i] + PR_DUMMY_ACTION_BYTE;
            if (practice_peek8(a) != actions[i]) hle_store_u8(a, actions[i]);
        }
        r.restore_wait = 0;
        restored(code);
    } else if (++r.restore_wait >= PR_RESTORE_WAIT_MAX) {
        // Only this reset gives up: the kept state stays, so the next one may try again.
        r.restore_wait = 0;
        places_only(code, kLoadersBusy);
    }
}

void try_keep() {
    PracticeRoundFrame& r = practice_round_frame_state;
    int32_t result = practice_round_state(PRO_KEEP);
    if (result == 1) {
        practice.round.keep_status = 1;
        r.restores = 0;
        practice.fight.test_frame = 0;
        std::memset(r.changed, 0, sizeof r.changed);
        practice_log("the round's first state kept after %u frame(s)", r.keep_wait);
    } else if (result < 0) {
        practice.round.keep_status = 2;
        practice_log("the round's first state is not kept (%s): a reset moves the places only", kNotOffline);
    } else if (++r.keep_wait >= PR_KEEP_WAIT_MAX) {
        practice.round.keep_status = 2;
        practice_log("the round's first state is not kept (%s): a reset moves the places only", kLoadersBusy);
    }
}

} // namespace

// The steps that reach into the runtime go through this table, so they can be exchanged;
// practice_round_ops_default sets it back.
PracticeRoundOps practice_round_ops = {
    runtime_allowed, practice_loaders_quiet, runtime_sleep, runtime_save, runtime_fit, runtime_load};

void practice_round_ops_default() {
    practice_round_ops = {runtime_allowed, practice_loaders_quiet, runtime_sleep, runtime_save, runtime_fit,
                          runtime_load};
}

// True only in the fight phase with the loaders idle. A negative value means there is no such
// semaphore, which does not count as busy; the others must be resting, and the pending and record
// words must be zero.
bool practice_loaders_quiet() {
    const PracticeRoundAddrs& a = practice_round_addrs;
    if (game_peek32(practice.addrs.phase) != PR_PHASE_FIGHT) return false;
    for (uint32_t id : PR_LOADER_SEMAPHORES)
        if (practice_sem_get_value(id) >= 0 && !semaphore_resting(id)) return false;
    uint32_t loader = game_peek32(a.loader_a + PR_LOADER_A_SEM);
    if (loader >= 1 && loader <= PR_SEMAPHORE_IDS && practice_sem_get_value(loader) >= 0 &&
        !semaphore_resting(loader))
        return false;
    return game_peek64(a.loader_b + PR_LOADER_B_PENDING) == 0 &&
           game_peek32(a.loader_record + PR_LOADER_RECORD_A) == 0 &&
           game_peek32(a.loader_record + PR_LOADER_RECORD_B) == 0;
}

int32_t practice_round_state(int32_t op) {
    PracticeRoundState& s = practice_round;
    if (op == PRO_FORGET) {
        forget();
        return 1;
    }
    if (op == PRO_QUERY) return s.kept ? 1 : 0;
    if (op != PRO_KEEP && op != PRO_RESTORE) return -1;
    PpuContext* main = nullptr;
    // Permission is asked before the wait, so a refusal costs no time; a restore without a kept
    // state is refused as well.
    if (!practice_round_ops.allowed(&main) || !main || (op == PRO_RESTORE && !s.kept)) return -1;
    if (!wait_quiet()) return 0;
    return op == PRO_KEEP ? keep(main) : restore(main);
}

void practice_option_words_apply() {
    const PracticeRoundFrame& r = practice_round_frame_state;
    for (int i = 0; i < PR_OPTION_WORDS; i++)
        if (r.changed[i]) hle_store_be32(option_word(i), r.changed_values[i]);
}

void practice_exclude_atrac_rings() {
    uint32_t addresses[PR_ATRAC_RINGS_MAX], sizes[PR_ATRAC_RINGS_MAX];
    int32_t n = cellAtrac_rb_live_rings(addresses, sizes, static_cast<int32_t>(PR_ATRAC_RINGS_MAX));
    for (int32_t i = 0; i < n && i < static_cast<int32_t>(PR_ATRAC_RINGS_MAX); i++)
        rb_state_exclude(addresses[i], sizes[i]);
}

void practice_drain_game_semaphore(PpuContext* ctx) {
    Lv2SyscallHandler trywait = lv2_syscall_table.entry[SYS_SEMAPHORE_TRYWAIT];
    if (!trywait || !ctx) return;
    // The handler is called as if the thread had made the syscall, with the semaphore and the
    // result in r3. Both registers are saved, as the thread goes on with them later. The first
    // failed try ends the drain.
    uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4];
    uint32_t sem = game_peek32(practice_round_addrs.frame_sem);
    for (uint32_t i = 0; i < PR_DRAIN_MAX; i++) {
        ctx->gpr[3] = sem;
        ctx->gpr[4] = 0;
        if (trywait(ctx, &lv2_syscall_table) != 0 || ctx->gpr[3] != 0) break;
    }
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
}

uint64_t practice_state_hash() {
    return rb_sync_hash();
}

void practice_round_start_frame() {
    PracticeDriver& d = practice;
    PracticeRoundFrame& r = practice_round_frame_state;
    PracticeFight& f = d.fight;
    practice_configure();
    if (!d.config.on || d.config.state_off) return;
    d.round.engaged = true;
    if (!practice_fight_live()) {
        if (d.round.keep_status != 0) back_to_undecided();
        r.paused = r.snapshot_valid = false;
        std::memset(r.changed, 0, sizeof r.changed);
        return;
    }
    // While paused the snapshot stays that of the last running frame, and the words are compared
    // with it when the fight runs again.
    if (practice_peek8(d.addrs.fight_runs) != 1) {
        r.paused = true;
        return;
    }
    if (r.paused && r.snapshot_valid) {
        int changed = 0;
        for (int i = 0; i < PR_OPTION_WORDS; i++) {
            uint32_t now = game_peek32(option_word(i));
            if (now == r.snapshot[i]) continue;
            r.changed[i] = true;
            r.changed_values[i] = now;
            changed++;
        }
        if (changed)
            practice_log("the game's pause menu changed %d option word(s): kept over a reset", changed);
    }
    r.paused = false;
    if (d.round.keep_status == 0 && (!d.config.test || f.idle_frames > PR_IDLE_BEFORE_TEST)) try_keep();
    if (d.round.keep_status != 1) return;
    // In a test, frames up to test_frames are hashed, then a reset is asked for until test_passes
    // restores are done, so the hash lines of the passes can be compared.
    if (d.config.test && !f.waiting_code && f.test_frame <= d.config.test_frames) {
        hash_line();
        if (f.test_frame >= d.config.test_frames && r.restores < d.config.test_passes) f.waiting_code = 1;
    }
    if (f.waiting_code) waiting(f.waiting_code);
    // Taken last, after a restore has written its words, so the restore itself is not mistaken for
    // a change made in the pause menu.
    for (int i = 0; i < PR_OPTION_WORDS; i++)
        r.snapshot[i] = game_peek32(option_word(i));
    r.snapshot_valid = true;
}

void practice_round_reset() {
    practice_round_state(PRO_FORGET);
    practice_round_frame_state = PracticeRoundFrame{};
    practice_round_ops_default();
}
