/*
 * Plays the game normally, goes back to a recorded frame, simulates the same frames again and
 * checks that the hashes agree. rb_test_frame drives it once per call: it commits the state, then
 * hands the frame to normal_frame or, while re-simulated frames remain, to resim_frame.
 * normal_frame records hashes and sets rollback points, roll_back restores a point and switches
 * the game into re-simulation, and resim_done switches it back and logs the totals. All of them
 * share g_h. The frame ends by ticking the pads and advancing F, except after a rollback, where
 * roll_back has already done so.
 */
#include "rollback/test_harness.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "host/thread.h"
#include "libs/cellAtrac.h"
#include "rollback/hex_pairs.h"
#include "rollback/kernel_trace.h"
#include "rollback/profiler.h"
#include "rollback/rng.h"
#include "rollback/shadow_pose.h"
#include "rollback/sound_resim.h"
#include "rollback/state_store.h"
#include "rollback/sync_state.h"
#include "rollback/syscall_timeline.h"
#include "rollback/test_harness_diff.h"
#include "rollback/write_fault_tracer.h"
#include "src/core/process/env.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_log.h"
#include "src/platform/rb_mode.h"
#include "src/platform/resim_cuts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Guest words of the US build the harness reads and writes.
constexpr uint32_t kSavedWordA = 0x106D4D98, kSavedWordB = 0x106D4D9C;
constexpr uint32_t kVb = 0x106D4D90, kLast = 0x106D4DA0, kClock = 0x106D4D88, kTick = 0x1008EB9C,
                   kAnim = 0x100900D4, kCount = 0x1006404C, kRound1 = 0x100900D1, kRound2 = 0x100909A1,
                   kOver = 0x1008EBD5, kTimer = 0x1008F054, kReset = 0x104CCDF8;
constexpr uint32_t kPhase = 0x1008F070, kStage = 0x1008F088, kGameType = 0x1008EBAC, kScene = 0x10532DF0;
constexpr uint32_t kPadBusy = 0x104CCDF4, kPadMark = 0x104CCDF0, kPadRead = 0x104CCE40,
                   kPadWrite = 0x104CCE3C;
constexpr uint32_t kPadBlock = 0x10099F24, kMaskRing1 = 0x104CCDFC, kMaskRing2 = 0x104CCE1C,
                   kMaskSlots = 0x1E;
constexpr uint32_t kFnPollBegin = 0x9A204, kFnPollEnd = 0x8F3A4, kFnScene = 0x120764, kFnPadWord = 0x8F6F0,
                   kFnRingAdvance = 0x12071C, kFnStepCount = 0x13F91C;
constexpr uint32_t kStagePhase = 4;
constexpr int32_t kFightMode = 4;
// Larger than any frame number reached in practice, so before_start keeps returning true until the
// fight mode sets a real start.
constexpr uint32_t kUndecided = 0xFFFFFFFF;
// No step in wft_steps or roll_back handles this state, so a trace asked for at a given frame
// turns the automatic sequence off for the rest of the run.
constexpr int kWftAt = 99;

// Hashes of the normal run, at slot F & (RB_TEST_RING - 1), which needs a power-of-two size. The
// tag holds F + 1, so an unused slot with tag 0 cannot pass for frame 0.
struct Ring {
    uint64_t state[RB_TEST_RING], sync[RB_TEST_RING];
    uint32_t tag[RB_TEST_RING];
};

struct Harness {
    bool first = true;
    RbTestSettings s;
    // F is the logical frame, which goes back on a rollback, while hook_rb_frames_seen supplies
    // the real count.
    uint32_t F = 0, start = 0;
    bool pending = false;
    uint32_t P = 0;
    uint64_t point_hash = 0;
    // Re-simulated frames still to finish. Any value above 0 means that a re-simulation is
    // running.
    uint32_t remaining = 0;
    Ring ring{};
    RbTestCaptures cap;
    // Counters.
    uint32_t rollbacks = 0, failed = 0, boundaries = 0, gameplay_mismatches = 0, full_mismatches = 0,
             cut_mismatches = 0;
    uint64_t restored_pages = 0;
    double restored_ms = 0, commit_sum = 0, commit_max = 0;
    uint32_t commits = 0;
    double normal_cycles_sum = 0;
    uint32_t normal_frames = 0;
    uint32_t saved_a = 0, saved_b = 0;
    // Runs upwards: 0 waits for its frame, 1 traces normal frames, 2 waits for a rollback with
    // cuts, 3 traces the first re-simulated frame, 4 waits for differing pages, 5 traces those
    // pages in a normal frame, and 6 is finished.
    int wft_state = 0;
    uint32_t wft_left = 0, wft_at_left = 0;
    bool wft_at_running = false;
    // 0 waits for its frame, 1 covers the normal frame, 2 waits for a rollback, 3 covers the
    // re-simulated frame and 4 is finished, so each window is logged once.
    int sc_state = 0;
    // roll_back sets both and the first matching difference clears them, which limits the detailed
    // output to one of each kind per rollback.
    bool gameplay_diff_allowed = false, page_diff_allowed = false;
    bool parked_logged = false, stage_logged = false, profiling = false;
    uint64_t cut_hits_at_rollback = 0;
    Clock::time_point previous, resim_start;
    uint64_t previous_cycles = 0, resim_cycles_start = 0;
    bool have_previous = false;
};
Harness g_h;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
uint8_t peek8(uint32_t a) {
    uint8_t b;
    game_peek_bytes(a, &b, 1);
    return b;
}
// Guest memory is big-endian, so the high byte goes first. An address that fails the check is
// skipped without a message.
void poke16(uint32_t a, uint16_t v) {
    if (!game_peek_ok(a, 2)) return;
    vm_base[a] = static_cast<uint8_t>(v >> 8);
    vm_base[a + 1] = static_cast<uint8_t>(v);
}
uint16_t script_buttons(int player, uint32_t frame) {
    NetInput in;
    return hook_rb_script_pad(&in, player, frame)->buttons;
}

// The frame line's fields after "hash %016llX" and the verdicts.
std::string frame_fields() {
    char t[320];
    std::snprintf(t, sizeof t,
                  "vb %llu last %llu clk %llu tick %u anim %u cnt %u round %u-%u over %u timer %u reset %u",
                  static_cast<unsigned long long>(game_peek64(kVb)),
                  static_cast<unsigned long long>(game_peek64(kLast)),
                  static_cast<unsigned long long>(game_peek64(game_addr(kClock, 8))), game_peek32(kTick),
                  game_peek32(kAnim), game_peek32(kCount), peek8(kRound1), peek8(kRound2), peek8(kOver),
                  game_peek32(kTimer), game_peek32(kReset));
    return t;
}

// Runs once, from the first rb_test_frame. The settings are read first because the steps after
// them depend on them.
void first_call() {
    Harness& h = g_h;
    h.first = false;
    h.s = rb_test_settings(env_get);
    if (h.s.skipsound)
        if (uint32_t w = hook_sound_enable_addr()) {
            rb_hash_zero_range(w, 4);
            rb_log("sound update skipped in re-simulated frames (word %08X)", w);
        }
    rb_wft_setup();
    rb_sound_init();
    hook_dcut_install();
    rb_test_captures_alloc(&h.cap);
    for (const RbRange& r : rb_parse_hex_pairs(h.s.hash_exclude.c_str(), RB_TEST_RING))
        rb_hash_exclude(r.address, r.length);
    h.start = h.s.start_auto ? kUndecided : h.s.start;
    rb_log("test mode: start %u, rollback point every %u, resim %u frames", h.s.start, h.s.save_every,
           h.s.resim);
}

void wft_at_step() {
    Harness& h = g_h;
    if (!h.s.wft_at || !rb_wft_enabled()) return;
    if (h.wft_at_running) {
        // Counting starts on the call after arming. With wft_frames at 3, arming in call N leads
        // to the report in call N + 3, so three whole frames are traced. Clearing wft_at then
        // keeps the trace from being armed again.
        if (--h.wft_at_left == 0) {
            rb_wft_report("at");
            h.s.wft_at = 0;
            h.wft_at_running = false;
        }
    } else if (hook_rb_frames_seen() == h.s.wft_at) {
        rb_wft_arm();
        h.wft_at_left = h.s.wft_frames;
        h.wft_at_running = true;
        h.wft_state = kWftAt;
        rb_log("write-fault trace armed at frame %u for %u frames", h.s.wft_at, h.s.wft_frames);
    }
}

// Before the start; true when the call ends here.
bool before_start() {
    Harness& h = g_h;
    uint32_t seen = hook_rb_frames_seen();
    // With an automatic start, the frame is fixed once, when the fight mode is first seen. The
    // scripts get the same base, so their frame 0 is the test's first frame.
    if (h.start == kUndecided && fight_mode_manager_mode() == kFightMode) {
        h.start = seen + h.s.start_delay;
        hook_rb_set_script_base(h.start);
        rb_log("game mode seen at frame %u: the test starts at %u (scripts count from there)", seen, h.start);
    }
    if (seen >= h.start) return false;
    h.F = seen;
    hook_rb_set_frame(h.F);
    // The stage is written on every pre-start frame once the phase is far enough, not just once;
    // stage_logged limits only the log line.
    if (h.s.stage >= 0 && game_peek32(kPhase) >= kStagePhase) {
        game_poke32(kStage, static_cast<uint32_t>(h.s.stage));
        if (!h.stage_logged) rb_log("stage forced to %d from frame %u", h.s.stage, seen);
        h.stage_logged = true;
    }
    // Samples a stretch of ordinary frames ahead of the start. The test against
    // RB_TEST_SAMPLE_LEAD keeps the unsigned subtraction from wrapping when the start is very
    // early.
    if (h.s.sample == 2 && h.start != kUndecided && h.start >= RB_TEST_SAMPLE_LEAD) {
        if (seen == h.start - RB_TEST_SAMPLE_LEAD) {
            rb_prof_start();
            hook_icall_timing_start();
        } else if (seen == h.start - RB_TEST_SAMPLE_LEAD + RB_TEST_SAMPLE_SPAN) {
            rb_prof_report("normal");
            hook_icall_timing_report("normal");
        }
    }
    if (h.F % RB_TEST_PRESTART_EVERY == 0) {
        uint32_t scene = game_peek32(kScene);
        rb_log_line("F %u pre-start scene %08X vtable %08X pad %04X ri %u wi %u", h.F, scene,
                    scene ? game_peek32(scene) : 0, script_buttons(0, h.F), game_peek32(kPadRead),
                    game_peek32(kPadWrite));
    }
    return true;
}

// Runs after the commit and before the frame is handled, so a trace armed in one call is reported
// at the next frame's boundary at the earliest.
void wft_steps() {
    Harness& h = g_h;
    if (!rb_wft_enabled()) return;
    bool resim = h.remaining > 0;
    switch (h.wft_state) {
    case 5:
        rb_wft_report("diffpages-normal");
        h.wft_state = 6;
        break;
    case 3:
        rb_wft_report("resim-cut");
        h.wft_state = 4;
        break;
    case 1:
        if (--h.wft_left == 0) {
            rb_wft_report("normal");
            h.wft_state = 2;
        }
        break;
    case 0:
        if (!resim && h.F == h.start + RB_TEST_WFT_OFFSET) {
            rb_wft_arm();
            h.wft_left = h.s.wft_frames;
            h.wft_state = 1;
        }
        break;
    }
    // Arms only the pages listed as different, and only in a normal frame, to show what writes
    // them there. The next call reports them in state 5.
    if (h.wft_state == 4 && !resim && !h.cap.diff_pages.empty()) {
        rb_wft_arm_pages(h.cap.diff_pages.data(), static_cast<uint32_t>(h.cap.diff_pages.size()));
        h.wft_state = 5;
    }
}

void timeline_steps() {
    Harness& h = g_h;
    if (!h.s.trace) return;
    if (h.sc_state == 1) {
        rb_sctrace_end("normal frame");
        h.sc_state = 2;
    } else if (h.sc_state == 3) {
        rb_sctrace_end("resim frame");
        h.sc_state = 4;
    } else if (h.sc_state == 0 && h.F == h.start + RB_TEST_TRACE_OFFSET) {
        // Only marks the frame. The window itself opens at the end of normal_frame, after the
        // commit and the logging, and is closed here on the next call.
        h.sc_state = 1;
    }
}

// Restores the pending point; true when the re-simulation begins.
bool roll_back() {
    Harness& h = g_h;
    // Has to come before the restore, which replaces the state these hashes describe.
    rb_test_snapshot_hashes(&h.cap);
    uint32_t pages = 0;
    double ms = 0;
    // When the point can no longer be reached, it is dropped and counted as failed. Returning
    // false lets normal_frame and the usual frame ending go on as if no rollback had been due.
    if (!rb_state_restore_plain(h.P, &pages, &ms)) {
        h.pending = false;
        h.failed++;
        rb_log("ROLLBACK at %u -> %u: undo logs gone (oldest reachable %u)", h.F, h.P,
               rb_state_oldest_target());
        return false;
    }
    cellAtrac_rb_rolled_back();
    h.pending = false;
    bool faithful = rb_state_hash() == h.point_hash;
    rb_log("ROLLBACK at %u -> %u: %u pages restored in %.2f ms, hash %016llX %s", h.F, h.P, pages, ms,
           static_cast<unsigned long long>(rb_state_hash()),
           faithful ? "== point" : "!= POINT (restore not faithful)");
    // The test carries on after an unfaithful restore, but the hash is rebuilt first so that later
    // comparisons start from what memory really holds. The case counts as a full-state mismatch.
    if (!faithful) {
        h.full_mismatches++;
        rb_state_rehash();
        rb_log("full rehash after an unfaithful restore: %016llX",
               static_cast<unsigned long long>(rb_state_hash()));
    }
    h.rollbacks++;
    h.restored_pages += pages;
    h.restored_ms += ms;
    h.gameplay_diff_allowed = h.page_diff_allowed = true;
    h.remaining = h.s.resim;
    // Read after the restore, so these are the values at the point. Both words stay 0 during the
    // re-simulation until resim_done writes them back.
    h.saved_a = game_peek32(kSavedWordA);
    h.saved_b = game_peek32(kSavedWordB);
    game_poke32(kSavedWordA, 0);
    game_poke32(kSavedWordB, 0);
    hook_rb_set_resim(1);
    if (h.s.skipsound) hook_sound_enable_hold(true);
    // cut_tail is the number of last frames that run without cuts. With resim 8 and cut_tail 2,
    // the cuts are armed here and resim_frame disarms them when 2 frames remain, so six frames run
    // cut and two run in full.
    bool cuts = h.s.cut_tail < h.s.resim;
    if (cuts) hook_cut_arm(1);
    // The skip counters keep running across rollbacks; this baseline lets resim_done log just the
    // hits of the current one.
    h.cut_hits_at_rollback = hook_cut_skipped_calls() + hook_cut_skipped_icalls();
    if (h.wft_state == 2 && cuts) {
        rb_wft_arm();
        h.wft_state = 3;
    }
    h.resim_start = Clock::now();
    h.resim_cycles_start = thread_cycles_now();
    // The point was committed before frame P ticked its pads, so the ending of frame P is repeated
    // here: set the frame, tick the pads, move on to P + 1. The caller must then skip its own
    // ending, or the pads would be ticked twice.
    hook_rb_set_frame(h.P);
    rb_test_tick_pads();
    h.F = h.P + 1;
    if (h.s.trace && h.sc_state == 2) {
        h.sc_state = 3;
        rb_sctrace_begin("resim frame");
    }
    // rollbacks already includes this one, so the first sample_n rollbacks are profiled.
    h.profiling = h.s.sample && h.rollbacks <= h.s.sample_n;
    if (h.profiling) {
        rb_prof_start();
        hook_icall_timing_start();
    }
    return true;
}

// A normal frame; true when it rolled back (the frame's ending is then done).
bool normal_frame(double dt, double cycles, uint32_t dirty, double commit_ms) {
    Harness& h = g_h;
    uint32_t i = h.F & (RB_TEST_RING - 1);
    h.ring.state[i] = rb_state_hash();
    h.ring.sync[i] = rb_sync_hash();
    h.ring.tag[i] = h.F + 1;
    // The first two frames from the start are left out of the average that resim_done compares
    // against.
    if (h.F >= h.start + 2) {
        h.normal_cycles_sum += cycles;
        h.normal_frames++;
    }
    rb_log_line("F %u real %u dt %.2f cyc %.1fM dirty %u commit %.2f hash %016llX %s", h.F,
                hook_rb_frames_seen(), dt, cycles / 1e6, dirty, commit_ms,
                static_cast<unsigned long long>(rb_state_hash()), frame_fields().c_str());
    // With start 100, save_every 20 and resim 8, a point is set at 100, frame 108 rolls back, and
    // frames 101 to 108 run again. A new point replaces a pending one, so save_every must not be
    // smaller than resim, or P + resim is never reached. It must not be 0 either, as it is a
    // divisor.
    if (h.pending && h.F == h.P + h.s.resim && h.rollbacks < h.s.rollbacks) {
        if (roll_back()) return true;
    } else if ((h.F - h.start) % h.s.save_every == 0 &&
               uint64_t{h.start} + RB_TEST_POINTS_SPAN >= uint64_t{h.F} + h.s.resim) {
        // Points are set only while their last re-simulated frame lies within RB_TEST_POINTS_SPAN
        // of the start. That test adds in 64 bits, so it cannot wrap.
        h.pending = true;
        h.P = h.F;
        h.point_hash = rb_state_hash();
        // Page captures are limited to RB_TEST_SLOTS frames, even when the re-simulation is
        // longer.
        rb_test_captures_reset(&h.cap, std::min(h.s.resim, RB_TEST_SLOTS));
        rb_log("ROLLBACK POINT at %u: hash %016llX (commit %.2f ms, %u dirty pages; avg commit %.2f ms, max "
               "%.2f; stage %u, "
               "game type %u)",
               h.F, static_cast<unsigned long long>(h.point_hash), commit_ms, dirty,
               h.commits ? h.commit_sum / h.commits : 0.0, h.commit_max, game_peek32(kStage),
               game_peek32(kGameType));
    }
    if (h.s.trace && h.sc_state == 1) rb_sctrace_begin("normal frame");
    return false;
}

// Undoes what roll_back switched on: profiling, cuts, the sound hold, the re-simulation flag and
// the two zeroed words. Anything added to one of the two functions needs its counterpart in the
// other.
void resim_done() {
    Harness& h = g_h;
    if (h.profiling) {
        rb_prof_report("resim");
        hook_icall_timing_report("resim");
        h.profiling = false;
    }
    hook_cut_arm(0);
    if (h.s.skipsound) hook_sound_enable_hold(false);
    hook_rb_set_resim(0);
    game_poke32(kSavedWordA, h.saved_a);
    game_poke32(kSavedWordB, h.saved_b);
    // The clock was started after the restore, so this time covers the re-simulated frames alone.
    // The restore is averaged separately in the same line.
    double ms = ms_since(h.resim_start);
    double cycles = static_cast<double>(thread_cycles_now() - h.resim_cycles_start);
    uint32_t snd[RB_SND_COUNTERS];
    rb_sound_take_stats(snd, false);
    rb_log(
        "RESIM done: %u frames in %.2f ms (%.2f ms/frame, %.1f Mcycles/frame CPU; a normal frame with draw: "
        "%.1f "
        "Mcycles); rollbacks %u (%u failed), GAMEPLAY-hash mismatches %u of %u resim boundaries; full-state "
        "mismatches at final boundaries %u (at cut-frame boundaries: %u); cut hits %llu; restore avg %.2f "
        "ms, %.0f "
        "pages; sounds so far: %u started live, %u kept from a first run, %u new in re-simulated frames, %u "
        "played "
        "on, %u ticks skipped; stops %u skipped / %u not applied, %u answers replayed, events %u skipped / "
        "%u new",
        h.s.resim, ms, ms / h.s.resim, cycles / h.s.resim / 1e6,
        h.normal_frames ? h.normal_cycles_sum / h.normal_frames / 1e6 : 0.0, h.rollbacks, h.failed,
        h.gameplay_mismatches, h.boundaries, h.full_mismatches, h.cut_mismatches,
        static_cast<unsigned long long>(hook_cut_skipped_calls() + hook_cut_skipped_icalls() -
                                        h.cut_hits_at_rollback),
        h.rollbacks ? h.restored_ms / h.rollbacks : 0.0,
        h.rollbacks ? static_cast<double>(h.restored_pages) / h.rollbacks : 0.0, snd[RB_SND_STARTED_LIVE],
        snd[RB_SND_KEPT], snd[RB_SND_NEW_RESIM], snd[RB_SND_PLAYED_ON], snd[RB_SND_TICKS_SKIPPED],
        snd[RB_SND_STOPS_SKIPPED], snd[RB_SND_STOPS_NOT_APPLIED], snd[RB_SND_STATUS_REPLAYED],
        snd[RB_SND_EVENTS_SKIPPED], snd[RB_SND_NEW_EVENTS]);
}

void resim_frame(double dt, double cycles, uint32_t dirty, double commit_ms) {
    Harness& h = g_h;
    h.boundaries++;
    h.remaining--;
    // Runs at the end of a frame, so the change applies from the next one on.
    if (h.remaining <= h.s.cut_tail) hook_cut_arm(0);
    bool final = rb_test_final(h.remaining, h.s.cut_tail);
    uint32_t i = h.F & (RB_TEST_RING - 1);
    // Frames RB_TEST_RING apart share a slot, so the tag shows whether the recorded hashes still
    // belong to this frame.
    bool recorded = h.ring.tag[i] == h.F + 1;
    uint64_t state = rb_state_hash(), sync = rb_sync_hash();
    bool state_equal = recorded && state == h.ring.state[i];
    uint64_t recorded_sync = recorded ? h.ring.sync[i] : 0;
    // A frame without a recorded hash counts as a gameplay mismatch, although its full-state
    // result is logged as unknown.
    bool game_equal = recorded && sync == recorded_sync;
    if (!game_equal) {
        h.gameplay_mismatches++;
        rb_log("resim frame %u: GAMEPLAY hash %016llX, original %016llX -> MISMATCH", h.F,
               static_cast<unsigned long long>(sync), static_cast<unsigned long long>(recorded_sync));
        if (h.gameplay_diff_allowed) rb_test_gameplay_diff(h.cap, h.F, h.P);
        h.gameplay_diff_allowed = false;
    }
    // Full-state differences count as failures only at final boundaries. Elsewhere they are
    // counted apart, since frames with skipped calls can leave other memory behind while the
    // gameplay hash still has to agree.
    if (!state_equal && final) {
        h.full_mismatches++;
        if (h.page_diff_allowed) rb_test_page_diff(&h.cap, h.F, h.P);
        h.page_diff_allowed = false;
    } else if (!state_equal) {
        h.cut_mismatches++;
    }
    rb_log_line("R %u real %u dt %.2f cyc %.1fM dirty %u commit %.2f hash %016llX %s game %s %s", h.F,
                hook_rb_frames_seen(), dt, cycles / 1e6, dirty, commit_ms,
                static_cast<unsigned long long>(state),
                !recorded     ? "unknown"
                : state_equal ? "MATCH"
                              : "MISMATCH",
                game_equal ? "MATCH" : "MISMATCH", frame_fields().c_str());
    if (!state_equal && final)
        rb_log("resim frame %u: hash %016llX, original %016llX -> %s", h.F,
               static_cast<unsigned long long>(state),
               static_cast<unsigned long long>(recorded ? h.ring.state[i] : 0),
               recorded ? "MISMATCH" : "unknown");
    // Comes after the comparisons, so the words written back by resim_done do not affect the
    // hashes just checked.
    if (h.remaining == 0) resim_done();
}

} // namespace

uint64_t thread_cycles_now() {
    return host_thread_cycles_self();
}

// The commit takes a plain function pointer with no context argument, so this reaches the captures
// through g_h. The last argument is not used.
void rb_test_capture_page(uint32_t page, uint64_t hash, uint64_t) {
    rb_test_capture(&g_h.cap, page, hash);
}

// Does one pad tick on the calling thread by running the game's own functions in sequence. It does
// nothing while the busy word is set.
void rb_test_tick_pads() {
    Harness& h = g_h;
    if (game_peek32(kPadBusy) != 0) return;
    game_call_toc(kFnPollBegin, 0, 0);
    game_poke32(kPadMark, 0);
    uint32_t calls = hook_rb_pad_calls();
    game_call_toc(kFnPollEnd, 0, 0);
    if (game_peek32(kReset) != 0) game_call_toc(kFnScene, 0, 0);
    uint32_t wi = game_peek32(kPadWrite);
    auto mask1 = static_cast<uint16_t>(game_call_toc(kFnPadWord, 0, 0));
    auto mask2 = static_cast<uint16_t>(game_call_toc(kFnPadWord, 1, 0));
    if (h.s.paddbg && h.F % RB_TEST_PADDBG_EVERY <= RB_TEST_PADDBG_FRAMES)
        rb_log("tick f=%u: pad calls +%u, script P1 %04X, game pad block %08X %08X, masks %04X %04X, wi %u "
               "ri %u reset %u",
               h.F, hook_rb_pad_calls() - calls, script_buttons(0, h.F), game_peek32(kPadBlock),
               game_peek32(kPadBlock + 4), mask1, mask2, wi, game_peek32(kPadRead), game_peek32(kReset));
    // The mask turns the write index into a byte offset within 16 two-byte slots: wi 17 gives 34 &
    // 0x1E = 2, the second slot. Both masks must be stored before kFnRingAdvance is called,
    // because wi was read for the current slot.
    poke16(kMaskRing1 + ((wi * 2) & kMaskSlots), mask1);
    poke16(kMaskRing2 + ((wi * 2) & kMaskSlots), mask2);
    game_call_toc(kFnRingAdvance, 0, 0);
    game_call_toc(kFnStepCount, 0, 0);
}

void rb_test_frame() {
    Harness& h = g_h;
    if (h.first) first_call();
    // In this mode the harness stands where the frame-boundary handler would, which installs the
    // private random streams once the lifted code can be detoured.
    rb_rand_init();
    Clock::time_point now = Clock::now();
    uint64_t cycles_now = thread_cycles_now();
    // The first call has no earlier time to measure from, so both figures are 0.
    double dt = h.have_previous ? std::chrono::duration<double, std::milli>(now - h.previous).count() : 0.0;
    double cycles = h.have_previous ? static_cast<double>(cycles_now - h.previous_cycles) : 0.0;
    h.previous = now;
    h.previous_cycles = cycles_now;
    h.have_previous = true;
    // Stands ahead of before_start, since the requested trace frame may come before the test's
    // start and that function can end the call.
    wft_at_step();
    if (before_start()) return;
    // Until keyread is parked the harness only follows the real frame count, with no commit, no
    // hashes and no pad tick.
    if (!hook_rb_keyread_parked()) {
        h.F = std::max(hook_rb_frames_seen(), h.start);
        hook_rb_set_frame(h.F);
        return;
    }
    if (!h.parked_logged) {
        rb_log("keyread parked at frame %u: the main thread ticks it from here", h.F);
        h.parked_logged = true;
        // Parked later than asked (its thread was busy): the points count from here, or a short
        // run would pass its first one unseen and roll nothing back.
        h.start = std::max(h.start, h.F);
    }
    h.F = std::max(h.F, h.start);
    uint32_t dirty = 0;
    double commit_ms = 0;
    if (rb_state_ready()) {
        bool capture = rb_test_captures_next(&h.cap);
        // The commit comes before all comparisons, so the state and its hash describe this
        // boundary. The callback is passed only when captures are wanted for this frame.
        dirty = rb_state_commit(h.F, capture ? rb_test_capture_page : nullptr, &commit_ms);
        h.commit_sum += commit_ms;
        h.commit_max = std::max(h.commit_max, commit_ms);
        h.commits++;
    } else {
        // The first time through, the store is set up instead of committed, so this frame has 0
        // dirty pages and is not part of the commit average.
        rb_state_init();
        rb_log("state hash initialised at logical %u: %016llX", h.F,
               static_cast<unsigned long long>(rb_state_hash()));
    }
    wft_steps();
    timeline_steps();
    // The rollback loop's per-frame trace lines, as its boundary writes them.
    rb_pose_frame(h.F, h.remaining > 0);
    rb_ktrace_frame_flush(h.F, h.remaining > 0);
    if (h.remaining > 0) {
        resim_frame(dt, cycles, dirty, commit_ms);
    } else if (normal_frame(dt, cycles, dirty, commit_ms)) {
        // roll_back has already set the frame, ticked the pads and moved F to P + 1.
        return;
    }
    // The frame is set before the pads are ticked, in the same order as in roll_back, so a
    // repeated frame gets its input the same way as the first time.
    hook_rb_set_frame(h.F);
    rb_test_tick_pads();
    h.F++;
}

void rb_test_frame_hook(PpuContext*) {
    rb_test_frame();
}
