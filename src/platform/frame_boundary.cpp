/*
 * Does the work between two game frames: it settles which frame comes next, which inputs it gets
 * and what the random generators start from. After steps common to every call, hook_frame_boundary
 * takes one of three ways: the offline late-input frame, a local practice frame, or online_branch.
 * The online way first takes over the game's pad-reading thread, then handles idle, start, pause
 * and resume, and passes the frame to rollback_path or lockstep_path. Both meet the other PC at
 * barriers that agree on a frame and reseed the generators, and both end in finish_inputs. The
 * state lives in hook_fbc and hook_boundary_own.
 */
#include "src/platform/frame_boundary.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/cpu.h"
#include "host/process.h"
#include "host/random.h"
#include "host/tick_clock.h"
#include "src/core/calls/guest_call.h"
#include "src/core/memory/hle_store.h"
#include "src/core/pending.h"
#include "src/core/replay_playback_slots.h"
#include "src/kernel/lv2_handler.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/aspect_camera.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/match_rules.h"
#include "src/platform/mode_manager.h"
#include "src/platform/rb_mode.h"
#include "src/platform/replay_checkpoint.h"
#include "src/platform/replay_steps.h"
#include "src/platform/result_files.h"
#include "src/platform/rollback_slots.h"
#include "src/platform/state_hash.h"
#include "src/platform/throw_break.h"
#include "src/platform/unlocks.h"

FrameBoundaryOwn hook_boundary_own;

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9u;
// Salts give each generator its own start from one shared seed; without them they would all begin
// from the same value.
constexpr uint32_t kSelectSalt = 0x7E1EC7EDu, kSecondSalt = 0x5A5A5A5Au, kTlsSalt = 0x3C6EF35Fu;
constexpr uint32_t kSeedWordSalt = 0x3039u, kSeedFallback = 0x2545F491u;
constexpr uint64_t kTlsRecordBelow = 0x7000;
constexpr uint32_t kStartValue = 0x10000;
constexpr uint32_t kPhaseLoadedLow = 11, kPhaseLoadedHigh = 17, kPhaseFight = 13;
constexpr uint64_t kIntroHash = 0x4F52544E49ull; // "INTRO", little-endian
constexpr uint16_t kViewerButtonMask = 0xF6;     // digital1 without SELECT and START
constexpr uint32_t kAxisMax = 255;
// No abort handler turns an abort into the fatal code yet: the end is made with it directly.
constexpr int kUnresolvedExit = 3;
enum SyncKind { kSyncStart = 1, kSyncLoaded = 2, kSyncScene = 3, kSyncPause = 4, kSyncResume = 5 };

// Until the take-over records the real thread id, main_tid is -1 and the default id is used.
bool is_main(const PpuContext* ctx) {
    int64_t main = hook_fbc.main_tid == -1 ? static_cast<int64_t>(HOOK_MAIN_TID) : hook_fbc.main_tid;
    return static_cast<int64_t>(ctx->tid) == main;
}

void call_game(uint32_t code, uint64_t r3) {
    guest_call_ct(code, hook_addrs.toc_word, r3, 0, 0, 0, 0, 0, 0, 0);
}

// Both PCs must have passed the same number of barriers to get the same seed. The sum wraps at 32
// bits on purpose: a match seed of 1 with counter 2 gives 0x3C6EF373.
uint32_t scene_seed() {
    return net_match_seed_or_session() + hook_fbc.scene_counter * kGoldenRatio;
}

bool phase_loaded() {
    uint32_t phase = game_peek32(hook_addrs.phase);
    return phase >= kPhaseLoadedLow && phase <= kPhaseLoadedHigh;
}

void store_applied(const NetInput (&inputs)[2]) {
    hook_fbc.applied[0].store(hook_input_word(inputs[0]));
    hook_fbc.applied[1].store(hook_input_word(inputs[1]));
}

// Gives the clocks and counters fixed values in place of whatever they reached since boot, which
// may differ between the PCs. The first clock is 64 bits wide, stored as a high word of 0 and a
// low word of 0x10000.
void write_start_values() {
    hle_store_be32(hook_addrs.clocks, 0);
    hle_store_be32(hook_addrs.clocks + 4, kStartValue);
    for (uint32_t a : {hook_addrs.game_frame, hook_addrs.start_b, hook_addrs.start_c})
        hle_store_be32(a, kStartValue);
    hle_store_be32(hook_addrs.scene_change, 1);
}

// Prologue steps every call makes, in their order.
void prologue(PpuContext* ctx, bool main) {
    FrameBoundaryContext& f = hook_fbc;
    FrameBoundaryOwn& own = hook_boundary_own;
    game_throw_break_set(false, 0);
    game_throw_break_install();
    // A frame that is being simulated again was already shown once, so prompts, overlay and screen
    // updates are not repeated for it.
    if (!rb_resimulating()) {
        if (main && !net_replay_mode()) ui_prompt_frame();
        hook_training_overlay_frame(ctx);
        if (main) net_connection_line_tick();
        net_update_screen_side();
    }
    if (main) net_check_eu_timing();
    hook_rb_rand_init();
    game_unlock_install();
    game_aspect_camera_install();
    // The PowerPC thread pointer r13 points 0x7000 past the start of the thread's TLS area;
    // subtracting that gives the generator's address. It is looked up once, on the main thread,
    // and 0 means not found yet.
    if (f.tls_generator == 0 && main && ctx->gpr[13] >= kTlsRecordBelow)
        f.tls_generator = static_cast<uint32_t>(ctx->gpr[13] - kTlsRecordBelow);
    // Repeated at every boundary of the select screen, so the time spent there and the random
    // numbers drawn do not matter: each frame starts from the match's seed.
    if (f.tls_generator != 0 && (f.driven || f.control_dir) && net_active() && main &&
        fight_current_mode() == HOOK_SELECT_SCREEN_MODE) {
        uint32_t m = fight_match_index();
        // A playback may begin in the middle of a session: starting at match 3, index 0 becomes 2,
        // the number used when it was recorded. Recordings without a seed per match use 0
        // throughout.
        if (net_replay_mode()) {
            m += replay_start_match() - 1;
            if (!replay_recorded_per_match_select_seed()) m = 0;
        }
        uint32_t seed = (net_match_seed() ^ kSelectSalt) + m * kGoldenRatio;
        hook_rb_rand_reseed(f.tls_generator, seed, false);
        if (seed != own.last_pinned_seed) {
            own.last_pinned_seed = seed;
            net_log("select screen: TLS generator pinned to 0x%08X (session %u, match %u of it)", seed,
                    net_session_number(), m + 1);
        }
    }
    game_select_trace();
}

void offline_seed_once() {
    FrameBoundaryOwn& own = hook_boundary_own;
    // The flag is set only once the generator's address is known, so earlier calls try again.
    // Scripted fights and replays then leave here without seeding.
    if (own.offline_seed_done || hook_fbc.tls_generator == 0) return;
    own.offline_seed_done = true;
    if (net_getenv("QV_FIGHT") || net_getenv("QV_FIGHT_FILE") || net_getenv("QV_REPLAY_FILE")) return;
    NetEnvText text_env = net_getenv("QV_OFFLINE_SEED");
    const char* text = text_env.c_str();
    if (text) {
        // Text that is not a number also reads as 0, and so leaves the game's own seeding in
        // place.
        uint32_t value = hook_offline_seed_value(text);
        if (value == 0) {
            net_log("offline: the scene's random generator starts as the game sets it (QV_OFFLINE_SEED=0)");
            return;
        }
        own.offline_seed = value;
        own.offline_seed_set = true;
        hook_rb_rand_reseed(hook_fbc.tls_generator, value, true);
    }
    uint32_t seed = own.offline_seed;
    const char* source = "QV_OFFLINE_SEED";
    if (!text) {
        uint64_t ticks = static_cast<uint64_t>(host_ticks_read());
        // Starts at 0 so that the ticks and the process id still vary the seed if no random bytes
        // are written.
        uint32_t random = 0;
        host_random_bytes(&random, sizeof random);
        seed = static_cast<uint32_t>(ticks ^ (ticks >> 32)) ^
               (static_cast<uint32_t>(host_process_id()) * kGoldenRatio) ^ random;
        if (seed == 0) seed = kSeedFallback;
        hook_rb_rand_reseed(hook_fbc.tls_generator, seed, true);
        source = "this start's";
    }
    net_log("offline: the scene's random generator seeded with 0x%08X (%s): Tessaly's copies and random "
            "picks differ from start to start",
            seed, source);
}

// Works only with a non-zero QV_OFFLINE_SEED. Leaving a select screen raises the count, so each
// visit gets its own seed, while a second run with the same setting sees the same series.
void offline_select_pinning(bool main) {
    FrameBoundaryOwn& own = hook_boundary_own;
    if (!own.offline_seed_set || !main) return;
    int32_t mode = fight_poll_mode_manager(own.mode_polls++);
    if (own.last_mode == HOOK_SELECT_SCREEN_MODE && mode != HOOK_SELECT_SCREEN_MODE) own.select_screens++;
    own.last_mode = mode;
    if (mode != HOOK_SELECT_SCREEN_MODE) return;
    uint32_t seed = (own.offline_seed ^ kSelectSalt) + own.select_screens * kGoldenRatio;
    hook_reseed_game(seed);
    if (seed != own.last_pinned_seed) {
        own.last_pinned_seed = seed;
        net_log("offline: select screen %u, TLS generator pinned to 0x%08X (QV_OFFLINE_SEED)",
                own.select_screens + 1, seed);
    }
}

const char* keyread_state(uint32_t id, bool* flagged_not_parked) {
    bool flagged = hook_fbc.keyread_in_wait.load() != 0;
    bool parked = flagged && hook_sem_parked(id);
    *flagged_not_parked = flagged && !parked;
    return parked ? "parked" : flagged ? "flagged in its wait, but released" : "in a tick";
}

// Before the take-over: true when this call took over and goes on to the lockstep steps.
bool before_takeover(PpuContext* ctx, bool* started) {
    FrameBoundaryContext& f = hook_fbc;
    // Taking over needs at least two calls. The first stops the wakes and returns false; a later
    // one checks that the thread has parked. Start mode 1 first waits for a request and mode 2 for
    // a given main loop frame.
    f.main_loop_frames++;
    if (f.start_mode == 1 && !f.start_request.load()) return false;
    if (f.start_mode == 2 && f.main_loop_frames < f.start_frame) return false;
    uint32_t id = game_peek32(hook_addrs.keyread_sem);
    if (id == 0) return false;
    if (!f.keyread_stopped.exchange(1)) {
        // A post that began before the flag was set may still be on its way; counting tokens and
        // waiters makes sense only after it has landed.
        while (f.keyread_posts_in_flight.load() != 0)
            host_cpu_pause();
        // Leaves the thread one whole frame to finish its tick and park: wakes stopped at frame
        // 200 allow the take-over from 201.
        f.takeover_frame = f.main_loop_frames + 1;
        bool boot_race = false;
        const char* state = keyread_state(id, &boot_race);
        int32_t tokens = 0, waiters = 0;
        if (id >= 1 && id <= HOOK_SEM_IDS) {
            tokens = lv2_semaphore_table[id - 1].value.load();
            waiters = lv2_waiters_of(lv2_semaphore_table, id);
        }
        net_log("main loop frame %u: keyread wakes stopped (keyread %s; tokens %d, waiters %d)%s",
                f.main_loop_frames, state, tokens, waiters,
                boot_race ? " -- the old rule would have taken over here (the boot race)" : "");
        return false;
    }
    if (f.main_loop_frames < f.takeover_frame) return false;
    if (!hook_keyread_takeover(ctx)) {
        net_log(
            "main loop frame %u: the keyread thread does not park -- take-over postponed (the two PCs may "
            "now start a frame apart)",
            f.main_loop_frames);
        return false;
    }
    f.main_tid = static_cast<int64_t>(ctx->tid);
    // From here the pads travel through the lockstep: a driver's held buttons for the local player
    // become its netplay input, so both PCs see every press at the same frame. A control-directory
    // process keeps the bit for its sessions' own take-over: a session after this one starts anew.
    if (!f.control_dir) f.pads_taken = 1;
    f.lockstep_on.exchange(1);
    // The request has been used up by this take-over. Left set, it would be read again in
    // online_branch as a second start.
    f.start_request.store(0);
    *started = f.start_mode != 0;
    net_log(
        "keyread thread is parked (sem %u); lockstep from here (main loop frame %u since boot, wakes stopped "
        "at %u), main thread tid %llu",
        id, f.main_loop_frames, f.takeover_frame - 1, static_cast<unsigned long long>(ctx->tid));
    return true;
}

// Keeps the game running while no session drives it. The pad-reading thread is parked, so its step
// has to be made here.
void neutral_idle_frame() {
    NetInput neutral[2] = {hook_neutral_input(), hook_neutral_input()};
    store_applied(neutral);
    hook_keyread_step();
}

// A kind-4 sync point at a pause, then the pause itself.
void pause_here(uint32_t frame, uint32_t agreed) {
    hook_sync_point_seed(kSyncPause, 0);
    hook_sync_point_record(kSyncPause, frame, agreed, 0);
    // Nothing has to restart rollback explicitly: rollback_path starts it again when it finds it
    // stopped.
    hook_rb_net_stop();
    hook_lockstep_pause(agreed);
    hook_keyread_step();
}

// The steps a scene barrier shares between both paths; returns the seed.
uint32_t scene_barrier_steps(int kind, uint32_t frame, uint32_t agreed) {
    // The barrier may agree on a later frame than this PC had reached: at 100 with 103 agreed, the
    // game clock moves on by 3.
    if (agreed > frame) hook_game_clock_advance(agreed - frame);
    hook_sync_point_restore();
    hook_fbc.scene_counter++;
    std::memset(hook_health_ring, 0, sizeof hook_health_ring);
    // The counter must be raised before this line, since scene_seed uses it. The generators take
    // the seed returned here rather than the one passed in, and the same value is recorded.
    uint32_t seed = hook_sync_point_seed(kind, scene_seed());
    hook_reseed_game(seed);
    hook_sync_point_record(kind, frame, agreed, seed);
    hook_rounds_to_win();
    return seed;
}

void scene_note(uint32_t frame) {
    char note[32];
    std::snprintf(note, sizeof note, "scene %u", hook_fbc.scene_counter);
    net_log_frame_note(frame, note);
}

void resume_steps() {
    FrameBoundaryContext& f = hook_fbc;
    uint32_t old = f.frame;
    uint32_t v = net_scene_change_barrier(f.frame);
    f.frame = v;
    f.scene_counter++;
    std::memset(hook_health_ring, 0, sizeof hook_health_ring);
    write_start_values();
    hook_sync_point_restore();
    uint32_t seed = scene_seed();
    // The barrier above has just been counted, so count - 1 is the index of this sync point in the
    // recording, where the first is 0.
    if (net_replay_mode()) seed = replay_check_sync_point(net_scene_change_count() - 1, kSyncResume, seed);
    hook_reseed_game(seed);
    hook_sync_point_record(kSyncResume, old, v, seed);
    hook_rounds_to_win();
    hook_match_start(v);
    f.loading = f.driven;
    net_log_frame_note(v, "resume");
}

// The order matters: the filters and the throw-break rule may still change things, so the inputs
// are stored after them, and the keyread step comes after the store. `fresh` is false for a frame
// that is being run again.
void finish_inputs(uint32_t frame, NetInput (&inputs)[2], bool fresh) {
    hook_start_filter(frame, inputs, fresh);
    hook_training_refill(frame, inputs, fresh);
    hook_throw_break_rule();
    store_applied(inputs);
    hook_keyread_step();
    replay_frame_end(frame);
}

void viewer_pad(NetInput (&inputs)[2]);

// Runs one frame, which need not be the next new one. If the boundary answers 117 while the game
// stands at 120, frame 117 is simulated again, f.frame becomes 118, and the end-of-match test,
// screenshot and dump are left out.
void rollback_path(bool start, bool resume, bool pause) {
    FrameBoundaryContext& f = hook_fbc;
    uint32_t frame = f.frame;
    NetInput inputs[2] = {hook_neutral_input(), hook_neutral_input()};
    if (!hook_rb_net_running()) hook_rb_net_start(frame);
    bool resim = rb_resimulating();
    bool loaded =
        f.loading && !resim && !resume && (phase_loaded() || game_peek32(hook_addrs.scene_change) != 0);
    bool scene = start || loaded || (pause && !resim);
    // Both drains come before the rollback boundary, so it does not run while the loaders are
    // still changing guest memory.
    double x = hook_loader_drain(frame);
    hook_side_drain(frame);
    hook_start_allowance(frame);
    uint32_t done = hook_rb_net_boundary(frame, scene, inputs);
    if (x >= 0) hook_rb_net_loader_busy(frame, x);
    // A barrier is passed only when the boundary returns this very frame. An earlier one means
    // that old frames have to be run again first.
    if (scene && done == frame) {
        uint32_t v = net_scene_change_barrier(frame);
        if (pause) {
            pause_here(frame, v);
            return;
        }
        scene_barrier_steps(start ? kSyncStart : kSyncLoaded, frame, v);
        if (start) {
            hook_match_start(v);
            f.loading = f.driven;
        } else if (loaded) {
            f.loading = 0;
            net_log("frame %u: the fight is loaded (scene barrier, continuing at %u)", frame, v);
        }
        hook_rb_net_scene_barrier(v);
        scene_note(v);
        // The inputs fetched above belong to the old frame number. If the barrier moved from 300
        // to 302, those for 302 are needed.
        if (v > frame) done = hook_rb_net_boundary(v, false, inputs);
    }
    f.frame = done + 1;
    if (net_replay_mode()) replay_inputs_at(done, inputs);
    // Comes after the recorded inputs, so the viewer's pad replaces the chosen player's recording
    // and leaves the other player's alone.
    viewer_pad(inputs);
    finish_inputs(done, inputs, done >= frame);
    if (done == frame) {
        hook_match_end_check(frame, false, 0);
        hook_screenshot_request(frame);
        hook_memory_dump(frame);
    }
}

// Clamps before narrowing: 300 becomes 255, where a plain cast would give 44.
uint8_t axis_byte(uint16_t word) {
    return static_cast<uint8_t>(word > kAxisMax ? kAxisMax : word);
}

// The viewer plays one player of a command-file playback from the local pad.
void viewer_pad(NetInput (&inputs)[2]) {
    // Control 1 or 2 names the player the viewer has taken; other values leave both to the
    // recording. While seeking, the recording plays untouched so that the target is reached as
    // recorded.
    uint32_t control = hook_replay_control();
    if ((control != 1 && control != 2) || hook_replay_seeking()) return;
    NetLocalPad pad;
    NetInput& in = inputs[control - 1];
    // Without a readable pad the player stands neutral; the recorded input is not used as a
    // substitute.
    if (net_read_local_pad(&pad) < 0 || pad.len <= 0) {
        in = hook_neutral_input();
        return;
    }
    constexpr int kDigital1 = 2, kDigital2 = 3, kRightX = 4, kRightY = 5, kLeftX = 6, kLeftY = 7;
    // The second button byte goes into the high half: 0x19 and 0x40 give 0x4010, the mask having
    // removed START and SELECT from the first.
    in.buttons =
        static_cast<uint16_t>((pad.button[kDigital1] & kViewerButtonMask) | (pad.button[kDigital2] << 8));
    in.lx = axis_byte(pad.button[kLeftX]);
    in.ly = axis_byte(pad.button[kLeftY]);
    in.rx = axis_byte(pad.button[kRightX]);
    in.ry = axis_byte(pad.button[kRightY]);
}

// match_start: false when a start barrier in this frame starts the match instead.
void session_start(uint32_t frame, bool match_start) {
    FrameBoundaryContext& f = hook_fbc;
    // The seed belongs to the session, so the connection is waited for before it is read.
    net_wait_connected();
    std::memset(hook_start_ring, 0, sizeof hook_start_ring);
    hook_start_allowance_reset();
    std::memset(hook_health_ring, 0, sizeof hook_health_ring);
    f.loading = f.driven;
    uint32_t seed = net_match_seed_or_session();
    hook_reseed_game(seed);
    net_log("game RNGs reseeded with 0x%08X", seed);
    replay_record_session(seed, hook_rb_net_config() && hook_rb_net_start_frame() < 2, net_input_delay(),
                          net_cross_program_match());
    hook_rounds_to_win();
    if (match_start) hook_match_start(frame);
}

void desync_dumps() {
    FrameBoundaryContext& f = hook_fbc;
    uint32_t bad;
    while (hook_settings.desync_dump && f.desync_dumps < hook_settings.desync_limit &&
           net_pop_mismatch_frame(&bad)) {
        // The ring holds recent frames only, so an entry may already belong to a later one. Tags
        // are frame + 1, which keeps an empty slot, tag 0, from passing as frame 0.
        if (f.hash_ring[bad % HOOK_HASH_RING].tag != bad + 1) continue;
        hook_state_file_write("np_desync", bad);
        f.desync_dumps++;
    }
}

void lockstep_path(bool start, bool resume, bool pause) {
    FrameBoundaryContext& f = hook_fbc;
    bool loaded = f.loading && f.frame != 0 && !resume && phase_loaded();
    bool scene = game_peek32(hook_addrs.scene_change) != 0 && !resume;
    // A playback that begins with a start barrier passes it at frame 0. The session is therefore
    // set up first, without starting the match, because the barrier below does that.
    bool opening = start && f.frame == 0 && net_replay_mode();
    if (opening) session_start(0, false);
    if ((f.frame != 0 || opening) && (start || loaded || pause || scene)) {
        uint32_t v = net_scene_change_barrier(f.frame);
        // Several causes can fall on one frame, but a single barrier is passed: start comes before
        // loaded, and loaded before a plain scene change.
        int kind = start ? kSyncStart : loaded ? kSyncLoaded : kSyncScene;
        if (pause) {
            pause_here(f.frame, v);
            return;
        }
        scene_barrier_steps(kind, f.frame, v);
        f.frame = v;
        if (start) {
            hook_match_start(v);
            f.loading = f.driven;
        } else if (loaded) {
            f.loading = 0;
            net_log("frame %u: the fight is loaded (scene barrier)", v);
        }
        scene_note(v);
    }
    uint32_t frame = f.frame;
    // From here f.frame names the next frame, while the local `frame` is the one being worked on.
    f.frame = frame + 1;
    double x = hook_loader_drain(frame);
    if (x >= 0) hook_rb_net_loader_busy(frame, x);
    if (frame == 0 && !opening) session_start(frame, true);
    std::string line;
    uint64_t h = hook_state_hash(frame, &line);
    if (frame >= hook_settings.hash_dump_from && frame <= hook_settings.hash_dump_to)
        hook_state_file_write("np_hash", frame);
    bool intro = f.driven && game_peek32(hook_addrs.phase) < kPhaseFight;
    // During a driven intro both PCs send this constant, so differences before the fight do not
    // count as a desync. The real hash was still computed, and its text goes into the frame's
    // note.
    if (intro) h = kIntroHash;
    desync_dumps();
    net_log_frame_note(frame, line.c_str());
    std::string pages = hook_page_hash_line(frame);
    if (!pages.empty()) net_log_frame_note(frame, pages.c_str());
    hook_memory_dump(frame);
    hook_screenshot_request(frame);
    // Between different editions, a hash with unresolved items would compare unlike things, so the
    // process ends instead. The intro is exempt, as its hash is a constant.
    if (f.cross_program && !hook_settings.hash_set && f.unresolved_items != 0 && !intro) {
        if (hook_settings.desync_dump) hook_state_file_write("np_invalid", frame);
        net_log("FATAL: mixed-edition hash has %u unresolved canonical state items at frame %u; refusing an "
                "incomplete comparison",
                f.unresolved_items, frame);
        std::fflush(nullptr);
        host_exit_now(kUnresolvedExit);
    }
    hook_start_allowance(frame);
    NetInput inputs[2] = {hook_neutral_input(), hook_neutral_input()};
    net_lockstep_frame(frame, h, inputs, f.driven ? hook_fight_phase_kind() : 0);
    viewer_pad(inputs);
    finish_inputs(frame, inputs, true);
    hook_match_end_check(frame, true, h);
    hook_check_session_lost();
    char note[96];
    std::snprintf(note, sizeof note, "R%u W%u S%u T%llu V%llu", game_peek32(hook_addrs.counter_r),
                  f.keyread_posts_dropped.load(), game_peek32(hook_addrs.counter_s),
                  static_cast<unsigned long long>(game_peek64(hook_addrs.clocks)),
                  static_cast<unsigned long long>(game_peek64(hook_addrs.clock_v)));
    net_log_frame_note(frame, note);
}

void online_branch(PpuContext* ctx) {
    FrameBoundaryContext& f = hook_fbc;
    FrameBoundaryOwn& own = hook_boundary_own;
    hook_check_session_lost();
    bool started = false;
    if (!f.lockstep_on.load() && !before_takeover(ctx, &started)) return;
    // Other threads may arrive here as well; letting one through would advance the frame number
    // without a game frame.
    if (static_cast<int64_t>(ctx->tid) != f.main_tid) {
        if (own.ignored_lines < HOOK_IGNORED_THREAD_LINES) {
            own.ignored_lines++;
            net_log("frame semaphore waited by tid %llu (main is %llu) -- ignored",
                    static_cast<unsigned long long>(ctx->tid), static_cast<unsigned long long>(f.main_tid));
        }
        return;
    }
    bool resume = false;
    if (f.idle) {
        // The request is taken even if no session is active; it is then dropped and the idle
        // frames go on.
        uint8_t request = f.start_request.exchange(0);
        if (!request || !net_active()) {
            neutral_idle_frame();
            return;
        }
        f.idle = 0;
        // A paused session keeps its frame number and meets the other PC again in resume_steps. A
        // new session counts from 0.
        if (f.paused) {
            f.paused = 0;
            net_log("lockstep of session %u resumes at frame %u", net_session_number(), f.frame);
            resume = true;
        } else {
            f.frame = 0;
            net_log("lockstep of session %u from here (the keyread thread is still parked)",
                    net_session_number());
            started = true;
        }
    }
    if (net_replay_mode() || replay_recording_active()) hook_replay_record_step(ctx, f.frame);
    if (!own.script_fight_read) {
        own.script_fight_read = true;
        NetEnvText v_env = net_getenv("QV_NET_SCRIPT_FIGHT");
        const char* v = v_env.c_str();
        own.script_fight = v && v[0] == '1';
    }
    if (own.script_fight) net_enable_scripted_presses(fight_state_is_fight);
    if (started) write_start_values();
    if (resume) resume_steps();
    bool start = f.start_request.exchange(0) != 0;
    // A recording that ran before its start request holds that request as its first sync point;
    // a playback, whose lockstep begins at the request, passes the same barrier in its first frame.
    if (started && net_replay_mode() && replay_sync_point_kind(0) == kSyncStart) start = true;
    // The pause request is read only when this frame neither starts nor resumes; otherwise it
    // stays set and is handled at a later boundary.
    bool pause = !resume && !start && f.pause_request.exchange(0) != 0;
    // Frame 0 always goes through lockstep, because the session is set up there, whatever start
    // frame rollback is configured with.
    if (hook_rb_net_config() && f.frame != 0 && f.frame >= hook_rb_net_start_frame())
        rollback_path(start, resume, pause);
    else
        lockstep_path(start, resume, pause);
}

} // namespace

// Accepts decimal, octal and 0x forms and clamps to 32 signed bits: "0x10" gives 16, "-1" gives
// 0xFFFFFFFF and "5000000000" gives 0x7FFFFFFF.
uint32_t hook_offline_seed_value(const char* text) {
    long long v = std::strtoll(text, nullptr, 0);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Sets all four random states from one seed, two of them by calling the game's own seeding
// functions. Leaving one out would let the two PCs draw different numbers from it.
void hook_reseed_game(uint32_t seed) {
    call_game(hook_addrs.seed_a, seed);
    call_game(hook_addrs.seed_b, seed ^ kSecondSalt);
    hook_rb_rand_reseed(hook_fbc.tls_generator, seed ^ kTlsSalt, true);
    hle_store_be32(hook_addrs.seed_word, seed ^ kSeedWordSalt);
}

void hook_frame_boundary(PpuContext* ctx) {
    FrameBoundaryContext& f = hook_fbc;
    bool main = is_main(ctx);
    prologue(ctx, main);
    if (f.late_input) {
        offline_seed_once();
        offline_select_pinning(main);
        hook_late_input_frame(ctx);
        return;
    }
    // Practice between sessions: both players' pads are applied locally, with no other PC to wait
    // for.
    if (f.control_dir && !net_active() && fight_practice_active()) {
        if (main) {
            net_block_start_button(false);
            if (f.lockstep_on.load()) {
                NetInput inputs[2] = {net_pad_input_for_player(0), net_pad_input_for_player(1)};
                store_applied(inputs);
            }
        }
        hook_late_input_frame(ctx);
        // After the take-over this marks the lockstep as idle, so the next session enters through
        // online_branch's idle step and waits for its start request. Before the take-over it stays
        // 0.
        f.idle = f.lockstep_on.load() & 1;
        return;
    }
    online_branch(ctx);
}
