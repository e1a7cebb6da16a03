/*
 * Runs the frame boundary of a two-player rollback loop. A boundary commits the guest state,
 * hashes it, compares the peer's arrived inputs with the predicted ones, and returns the frame
 * whose inputs it put in `pads`: S itself, or an earlier frame after a rollback.
 * rb_net_early_check can ask for a boundary ahead of its tick, so that the re-simulation starts
 * sooner. The loop's state is in rb_net, and its per-frame rings mark a slot as belonging to a
 * frame with the tag frame + 1. Commit, comparison and hash hand-over must stay in that order.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/cpu.h"
#include "host/thread.h"
#include "libs/cellAtrac.h"
#include "rollback/access_tracer.h"
#include "rollback/kernel_trace.h"
#include "rollback/net_loop.h"
#include "rollback/net_session.h"
#include "rollback/net_stats.h"
#include "rollback/profiler.h"
#include "rollback/shadow_pose.h"
#include "rollback/state_store.h"
#include "rollback/sync_state.h"
#include "rollback/write_fault_tracer.h"
#include "spu/spurs/job_walker.h"
#include "src/core/memory/vm.h"
#include "src/core/process/boot.h"
#include "src/core/process/env.h"
#include "src/core/sched/sched.h"
#include "src/kernel/lv2_semaphore.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/rb_mode.h"
#include "src/platform/resim_cuts.h"
#include "src/platform/state_hash.h"

namespace {

constexpr uint32_t kPostMatchFirst = 40, kPostMatchEvery = 20, kPostMatchPresses = 3;
constexpr uint16_t kStartButton = 0x0008;
constexpr uint32_t kStatsEvery = 300;
constexpr uint32_t kAtracEvery = 30, kAtracRings = 16;
constexpr double kLongWaitMs = 100.0, kLiveCostMaxMs = 100.0;
constexpr uint32_t kDepthCap = 16;
constexpr uint32_t kFrameGroup = 60;
constexpr double kFrameMsMin = 5.0, kFrameMsMax = 100.0;
constexpr uint32_t kDropBigCap = 4;
constexpr double kDropBig = 2.5;
constexpr int64_t kEarlyCheckGapUs = 200;
constexpr uint32_t kSoundZeroLines = 3;
constexpr uint32_t kAlwaysWait = 0xFFFFFFFE;

double ms_since(int64_t from_us) {
    return static_cast<double>(rb_net_now_us() - from_us) / 1000.0;
}

bool same_input(const NetInput& a, const NetInput& b) {
    // Compares raw bytes, so padding inside NetInput would count as well.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

uint32_t slot_of(uint32_t frame) {
    // Frames a ring length apart share a slot, so readers must compare the tag. Storing frame + 1
    // keeps a zeroed tag from passing as frame 0.
    return frame & RB_NET_RING_MASK;
}

RbNetFrameRings& rings() {
    return *rb_net.rings;
}

bool intro_frame(uint32_t phase) {
    // In battle mode a phase below the intro's end is enough; elsewhere the phase must also have
    // reached RB_NET_PHASE_INTRO_FROM.
    return (fight_in_battle_mode() || phase >= RB_NET_PHASE_INTRO_FROM) && phase < RB_NET_PHASE_INTRO_END;
}

bool ring_intro(uint32_t frame) {
    const RbNetFrameRings& r = rings();
    return r.frame_tag[slot_of(frame)] == frame + 1 && r.intro[slot_of(frame)];
}

const RbNetRuleSlot* ring_rule(uint32_t frame) {
    const RbNetFrameRings& r = rings();
    return r.rule_tag[slot_of(frame)] == frame + 1 ? &r.rule[slot_of(frame)] : nullptr;
}

bool select_screen() {
    const RbNetSettings& s = rb_net.set;
    return s.intro && s.select_lock && fight_current_mode() == RB_NET_SELECT_MODE;
}

// Step 4: the post-match rule's ring entry of S.
void post_match_rule(uint32_t S) {
    const RbNetSettings& s = rb_net.set;
    bool live = false, decided = false;
    if (s.intro && s.postmatch && fight_in_battle_mode() && rb_net_phase() == RB_NET_PHASE_FIGHT) {
        live = true;
        decided = rb_net.fight_byte_addr && vm_base[rb_net.fight_byte_addr] != 0;
    }
    uint32_t base = 0;
    uint16_t buttons = 0;
    // The rule builds on the entry of S - 1 and the current guest state, so a re-simulated frame
    // works its entry out anew.
    const RbNetRuleSlot* prev = S > 0 ? ring_rule(S - 1) : nullptr;
    if (prev && decided) {
        base = prev->base;
        // `base` is the first decided frame after a fighting one and is then handed from slot to
        // slot. A base of 0 means the rule is not at work.
        if (base == 0 && prev->fighting) base = S;
        if (base) {
            uint32_t d = S - base;
            // With base 1000 the presses fall on frames 1040 to 1042, 1060 to 1062 and so on. They
            // are left out while the next mode is the select screen.
            if (d >= kPostMatchFirst && (d - kPostMatchFirst) % kPostMatchEvery < kPostMatchPresses)
                buttons = fight_next_mode() == RB_NET_SELECT_MODE ? 0 : kStartButton;
        }
    }
    RbNetRuleSlot& r = rings().rule[slot_of(S)];
    r.base = base;
    r.fighting = live && !decided;
    r.input = NET_INPUT_NEUTRAL;
    r.input.buttons = buttons;
    rings().rule_tag[slot_of(S)] = S + 1;
}

void write_file(const char* name, const void* bytes, size_t size) {
    if (std::FILE* f = std::fopen(name, "wb")) {
        std::fwrite(bytes, 1, size, f);
        std::fclose(f);
    }
}

void write_dump(const char* kind, uint32_t frame, const uint8_t* bytes, uint32_t length,
                const std::string& text) {
    char name[64];
    std::snprintf(name, sizeof name, "rb_%s_f%06u.bin", kind, frame);
    write_file(name, bytes, length);
    std::snprintf(name, sizeof name, "rb_%s_f%06u.regions.json", kind, frame);
    write_file(name, text.data(), text.size());
}

const RbNetDumpSlot* dump_of(uint32_t frame) {
    if (rb_net.dumps.empty()) return nullptr;
    const RbNetDumpSlot& d = rb_net.dumps[frame & RB_NET_DUMP_MASK];
    return d.tag == frame + 1 ? &d : nullptr;
}

// Steps 8-12: the mixed-program check, the intro hash, the dump ring and the desync dumps.
void hash_checks(uint32_t S) {
    RbNetLoop& L = rb_net;
    uint32_t unresolved = rb_sync_unresolved();
    // Unresolved values are tolerated during the intro, where a fixed hash replaces the real one.
    // Later they end the process, because such a hash cannot be compared between the editions.
    if (unresolved > 0 && !(L.set.intro && rb_net_phase() < RB_NET_PHASE_INTRO_END)) {
        if (L.set.desync_dump) {
            std::vector<uint8_t> buffer(RB_SYNC_BUFFER);
            uint32_t n = rb_sync_gather(buffer.data(), RB_SYNC_BUFFER);
            write_dump("invalid", S, buffer.data(), n,
                       rb_sync_regions_json(n, rings().sync_hash[slot_of(S)]));
        }
        rb_net_log("FATAL: mixed-program hash has %u unresolved canonical state items at frame %u",
                   unresolved, S);
        // abort() need not flush open streams, so the message and other pending output are pushed
        // out first.
        std::fflush(nullptr);
        std::abort();
    }
    // Intro frames share one fixed hash, so differences between the two sides there do not count
    // as a desync.
    if (L.set.intro && rb_net_phase() < RB_NET_PHASE_INTRO_END)
        rings().sync_hash[slot_of(S)] = RB_NET_INTRO_HASH;
    rb_pose_frame(S, L.resim_active);
    if (!L.dumps.empty()) {
        // A re-simulated frame overwrites its earlier dump, so the slot holds the latest run of
        // that frame.
        RbNetDumpSlot& d = L.dumps[S & RB_NET_DUMP_MASK];
        d.tag = S + 1;
        d.length = rb_sync_gather(d.bytes.data(), RB_SYNC_BUFFER);
        d.regions = rb_sync_regions_json(d.length, hook_fnv1a64(d.bytes.data(), d.length));
    }
    if (!L.set.desync_dump) return;
    uint32_t bad;
    // The queue is drained even when a frame's dump has been overwritten or the dump limit is
    // reached.
    while (rb_net_session().pop_mismatch_frame(&bad)) {
        const RbNetDumpSlot* d = dump_of(bad);
        if (!d || L.desync_dumps >= RB_NET_DESYNC_DUMPS_MAX) continue;
        write_dump("desync", bad, d->bytes.data(), d->length, d->regions);
        L.desync_dumps++;
    }
}

// Step 13: the re-simulation ends at S.
void resim_end(uint32_t S) {
    RbNetLoop& L = rb_net;
    L.total.forced_pages += rb_net_forced_check(S, L.resim_target);
    // Undoes what rb_net_rollback switched on. If one of these stayed set, the live frames that
    // follow would still be treated as re-simulated.
    L.resim_active = false;
    hook_rb_set_resim(0);
    hook_sound_enable_hold(false);
    hook_cut_arm(0);
    double wall = static_cast<double>(rb_net_now_us() - L.restore_end_us) / 1000.0;
    // Counts from the start of the rollback and so includes the restore, while `wall` starts after
    // it.
    double T = ms_since(L.rollback_start_us);
    uint64_t cycles = host_thread_cycles_self() - L.rollback_cycles0;
    double cpu = static_cast<double>(cycles) / rb_net_cycles_per_ms();
    // Depths above 16 share the last bucket; the cost estimate below uses the full depth.
    uint32_t depth = std::min(L.resim_end - L.resim_target, kDepthCap);
    RbNetWindowStats& w = L.win;
    w.resim_ms += wall;
    w.resim_max_ms = std::max(w.resim_max_ms, wall);
    w.rollback_cpu_ms += cpu;
    w.rollback_wall_ms += T;
    w.spurs_jobs += static_cast<int64_t>(cellSpurs_jobs_run()) - static_cast<int64_t>(L.rollback_jobs0);
    w.depth_sum_ms[depth] += T;
    w.depth_max_ms[depth] = std::max(w.depth_max_ms[depth], T);
    // Remembered so that live_boundary can take the rollback's cycles off the cost of the live
    // frame.
    L.rollback_cycles += cycles;
    uint32_t full_depth = L.resim_end - L.resim_target;
    if (rb_net_fighting() && full_depth > 0 && T > L.restore_ms)
        rb_net_cost_rollback(L.restore_ms, T, full_depth);
    sched_latency_event('Q', "%u %u %.2f %.2f", S, L.resim_target, T, cpu);
    if (L.prof_armed) {
        rb_prof_report("netresim");
        L.prof_armed = false;
    }
    // Holds when an early rollback's replay is back at S but the tick has already come; the time
    // since that tick is recorded as lateness.
    if (S == L.early_target && !L.early_done && L.tick_seen.load()) {
        double late = static_cast<double>(rb_net_now_us() - L.tick_time_us.load()) / 1000.0;
        w.early_after_tick++;
        w.early_tick_ms += late;
        w.early_tick_max_ms = std::max(w.early_tick_max_ms, late);
    }
    if (L.set.log)
        rb_net_log("rollback %u -> %u done in %.2f ms (%u frames re-simulated)", L.resim_end, L.resim_target,
                   wall, full_depth);
}

// One trace window over live frames: armed at the first live boundary from `frame` on, reported at
// the first from frame + count on (a re-simulation's end is no live boundary, so frames may be skipped).
template <typename Arm, typename Report>
void trace_window(uint32_t S, uint32_t frame, uint32_t count, uint32_t* state, const char* what, Arm arm,
                  Report report) {
    // The state goes from 0 (waiting) to 1 (armed) to 2 (reported), so a window runs once. Its end
    // counts from `frame`, not from the arming: frame 100 with count 5, armed at 103, still
    // reports from 105 on.
    if (*state == 0 && S >= frame) {
        arm();
        *state = 1;
        rb_net_log("%s trace armed at frame %u for %u frame(s)", what, S, count);
    }
    if (*state == 1 && S >= frame + count) {
        report("net");
        *state = 2;
    }
}

// Step 14.3: the write-fault and access traces the settings ask for.
void live_tracers(uint32_t S) {
    RbNetLoop& L = rb_net;
    const RbNetSettings& s = L.set;
    if (s.wft_given && rb_wft_enabled())
        trace_window(S, s.wft_frame, s.wft_count, &L.wft_state, "write-fault", rb_wft_arm, rb_wft_report);
    // The environment is read at the first live boundary and not again.
    if (!L.rft_read) {
        L.rft_read = true;
        L.rft_on =
            rb_net_parse_frame_count(env_get("QV_RB_RFT_NET"), &L.rft_frame, &L.rft_count) && rb_rft_setup();
    }
    if (L.rft_on)
        trace_window(S, L.rft_frame, L.rft_count, &L.rft_state, "access", rb_rft_arm, rb_rft_report);
}

// Step 14: the live boundary's own work before the shared steps.
void live_boundary(uint32_t S) {
    RbNetLoop& L = rb_net;
    L.win.live_frames++;
    L.window_live_frames++;
    L.win.commit_ms += L.commit_ms;
    uint64_t now = host_thread_cycles_self();
    // The cost of a live frame is the cycles since the last live boundary less those spent in
    // rollbacks. The first live boundary has no predecessor and gives no sample.
    if (L.live_cycles_known && rb_net_fighting()) {
        uint64_t spent = now - L.live_cycles;
        // The values are unsigned, so the difference is held at 0 instead of wrapping.
        spent = spent > L.rollback_cycles ? spent - L.rollback_cycles : 0;
        double x = static_cast<double>(spent) / rb_net_cycles_per_ms();
        if (x > 0 && x < kLiveCostMaxMs) rb_net_cost_live(x);
    }
    L.live_cycles = now;
    L.live_cycles_known = true;
    L.rollback_cycles = 0;
    // Looked up again at intervals rather than once, so a ring that starts during play is still
    // picked up.
    if (S % kAtracEvery == 0) {
        uint32_t addresses[kAtracRings], sizes[kAtracRings];
        int32_t n = cellAtrac_rb_live_rings(addresses, sizes, kAtracRings);
        for (int32_t i = 0; i < n; i++)
            if (rb_state_exclude(addresses[i], sizes[i]))
                rb_net_log("ATRAC streaming ring %08X+%X excluded from the rollback state", addresses[i],
                           sizes[i]);
    }
    uint32_t p = rb_net_phase();
    // A phase change forces lockstep for a while: at frame 500 with a length of 30, frames 500 to
    // 529 wait for the peer's own input. Taking the maximum keeps a longer lock that is already
    // running.
    if (L.last_phase != RB_NET_NONE && p != L.last_phase) {
        L.win.phase_changes++;
        uint32_t length = L.set.phase_lock;
        if (L.set.intro && L.last_phase <= RB_NET_PHASE_INTRO_END - 1 && p == RB_NET_PHASE_FIGHT)
            length = std::max(L.set.fight_lock, L.set.phase_lock);
        L.lockstep_until = std::max(L.lockstep_until, S + length);
        if (L.set.log)
            rb_net_log("frame %u: fight phase %u -> %u: lockstep for %u frames", S, L.last_phase, p, length);
    }
    L.last_phase = p;
    live_tracers(S);
    // On an early pass step 15 sends the frame after the tick wait. A rollback comes back to S
    // through resim_end, not through here, so the frame is not sent twice.
    if (!(S == L.early_target && !L.early_done)) rb_net_send_frame(S);
}

// Step 17.
void time_sync(uint32_t S) {
    RbNetLoop& L = rb_net;
    const RbNetSettings& s = L.set;
    uint32_t n = s.ts_window;
    int32_t d[RB_NET_TS_RING];
    for (uint32_t i = 0; i < n; i++)
        d[i] = L.ts_mine[i] - L.ts_peer[i];
    std::sort(d, d + n);
    // The lowest and highest fifth are dropped and the rest averaged: with 10 samples, the middle
    // 6. The mean is halved because the difference counts the gap from both sides: +3 here and -3
    // at the peer give 6, which is 3 frames.
    uint32_t cut = n / 5;
    double sum = 0;
    for (uint32_t i = cut; i < n - cut; i++)
        sum += d[i];
    double E = sum / static_cast<double>(n - 2 * cut) / 2.0;
    L.win.advantage_sum += E;
    double threshold = s.ts_sleep ? 1.0 : s.ts_min;
    // The gap since the last correction keeps one from following another before it has had an
    // effect.
    if (E < threshold || S - L.ts_last_correction < s.ts_gap) return;
    int32_t k;
    double t;
    if (s.ts_sleep) {
        // Fractions are cut off, so 2.7 frames ahead sleeps for 2, within the cap.
        k = std::min(static_cast<int32_t>(E), static_cast<int32_t>(s.ts_sleep_cap));
        t = k * L.frame_ms;
        if (s.ts_flip)
            hook_rb_set_flip_delay(t);
        else
            rb_net_session().wait_peer_inputs(kAlwaysWait, static_cast<uint32_t>(t));
        if (s.log) rb_net_log("frame %u: %.1f frames ahead of the peer, slept %d frame(s)", S, E, k);
    } else {
        // From 2.5 frames on the value is rounded and capped at 4, so 2.6 drops 3 ticks. Below
        // that it is cut down to whole frames, so 1.9 drops 1, within the set cap.
        k = E >= kDropBig ? std::min(static_cast<int32_t>(E + 0.5), static_cast<int32_t>(kDropBigCap))
                          : std::min(static_cast<int32_t>(E), static_cast<int32_t>(s.ts_drop_cap));
        t = k * L.frame_ms;
        boot_delay_vblanks(k);
        int32_t R = rb_net_session().rtt_median_ms();
        // The round trip is turned into frames and rounded up, so sampling resumes once the
        // correction can show in the peer's figures. At S = 1000 with k = 2 and a 40 ms round trip
        // at 16.67 ms a frame, extra is 3 and sampling resumes at 1007.
        uint32_t extra = R < 1 ? 0 : static_cast<uint32_t>(R / L.frame_ms + 0.999);
        L.ts_resume_frame = S + static_cast<uint32_t>(k) + extra + 2;
        // Samples from before the correction would otherwise trigger it a second time.
        L.ts_samples = 0;
        if (s.log)
            rb_net_log(
                "frame %u: %.1f frames ahead of the peer, %d tick(s) dropped, next estimate from frame %u", S,
                E, k, L.ts_resume_frame + s.ts_window);
    }
    sched_latency_event('S', "%u %d %.2f", S, k, t);
    L.ts_last_correction = S;
    L.win.corrections++;
    L.win.sync_ms += t;
    L.wait_ms += t;
}

// Steps 21 and the early check's scan: the first mispredicted frame in [checked_through, limit).
bool find_misprediction(uint32_t limit, uint32_t* at) {
    RbNetLoop& L = rb_net;
    bool found = false;
    // Frames whose slot was reused, or whose input was not predicted, are skipped; a missing peer
    // input ends the scan. `*at` is written on a find only, and moving checked_through is left to
    // the caller.
    for (uint32_t f = L.checked_through; f < limit; f++) {
        uint32_t slot = slot_of(f);
        if (rings().input_tag[slot] != f + 1 || !rings().input[slot].predicted) continue;
        NetInput peer;
        if (!rb_net_session().peer_input_at(f, &peer)) break;
        if (!same_input(peer, rings().input[slot].applied)) {
            *at = f;
            found = true;
            break;
        }
    }
    return found;
}

// Step 22.
bool forced_rollback(uint32_t S, NetInput pads[2], uint32_t* result) {
    RbNetLoop& L = rb_net;
    uint32_t every = L.set.force_every, length = L.set.force_length;
    if (every == 0 || S < length || S % every != 0) return false;
    uint32_t w = S - length;
    // When the re-simulation comes back to S, the last_forced test keeps the same frame from
    // rolling back again without end.
    if (w < L.rollback_floor || S == L.last_forced) return false;
    L.last_forced = S;
    // Each frame from w to S must belong to the running fight. Frames before S also need a
    // recorded input; S has none yet, because its inputs are applied at the end of the boundary.
    for (uint32_t f = w; f <= S; f++) {
        const RbNetRuleSlot* r = ring_rule(f);
        if (!r || !r->fighting) return false;
        if (f < S && rings().input_tag[slot_of(f)] != f + 1) return false;
    }
    if (!rb_state_can_restore(w)) return false;
    rb_net_forced_keep(S, w);
    if (!rb_net_rollback(S, w, pads)) return false;
    L.win.forced++;
    *result = w;
    return true;
}

// Step 23.
void hand_over(uint32_t S, uint32_t limit, bool scene) {
    RbNetLoop& L = rb_net;
    // The hash at boundary i depends on the inputs before i, so `limit` itself can be handed over.
    // With S = 200 and 197 peer inputs, boundary 197 rests on frames up to 196, which have been
    // compared. On a scene change S itself waits.
    uint32_t i = std::max(L.rollback_floor, L.hash_next);
    if (i > limit || (i == S && scene)) return;
    for (;;) {
        if (rings().hash_tag[slot_of(i)] == i + 1) {
            rb_net_session().store_local_hash(i, rings().sync_hash[slot_of(i)]);
            rb_net_hash_handed(i, rings().sync_hash[slot_of(i)]);
        }
        if (L.set.dump_at && i >= L.set.dump_first && i <= L.set.dump_last)
            if (const RbNetDumpSlot* d = dump_of(i))
                write_dump("frame", i, d->bytes.data(), d->length, d->regions);
        // Moves on even when the slot held no hash, so that a gap does not stop later frames.
        L.hash_next = i + 1;
        if (i + 1 > limit || (scene && i + 1 == S)) break;
        i++;
    }
}

uint32_t boundary_end(uint32_t result, bool began_resim) {
    RbNetLoop& L = rb_net;
    // Every way out of rb_net_boundary comes through here, so the hooks learn the frame that
    // really runs next, also after a rollback.
    hook_rb_set_frame(result);
    int64_t end = rb_net_now_us();
    L.boundary_end_us = end;
    L.boundary_ended = true;
    // Lets the next present take a cost sample, unless a re-simulation is running.
    L.live_ready = !L.resim_active;
    if (began_resim) {
        L.win.resim_commit_ms += L.commit_ms;
        if (L.resim_active)
            L.win.resim_rest_ms += static_cast<double>(end - L.boundary_start_us) / 1000.0 - L.commit_ms;
    }
    return result;
}

} // namespace

// With a misprediction at 296, the boundary of frame 300 returns 296 and its corrected inputs.
// Boundaries 297 to 299 then leave at step 13, and at 300 the re-simulation ends and the live
// steps continue.
uint32_t rb_net_boundary(uint32_t S, bool scene, NetInput pads[2]) {
    RbNetLoop& L = rb_net;
    const RbNetSettings& s = L.set;
    const RbNetSessionSlots& ns = rb_net_session();
    // Step 1.
    L.boundary_start_us = rb_net_now_us();
    bool began_resim = L.resim_active;
    if (began_resim && L.boundary_ended) {
        L.win.resim_game_ms += static_cast<double>(L.boundary_start_us - L.boundary_end_us) / 1000.0;
        L.win.resim_game_frames++;
    }
    L.commit_ms = 0;
    L.win.frames++;
    if (sched_latency_enabled())
        sched_latency_event('N', "%u %d %d %d", S, began_resim ? 1 : 0, S == L.early_target ? 1 : 0,
                            rb_net_fighting() ? 1 : 0);
    // Step 2.
    if (S > 0) rb_ktrace_frame_flush(S - 1, began_resim ? 1 : 0);
    // Step 3.
    rings().frame_tag[slot_of(S)] = S + 1;
    rings().intro[slot_of(S)] = intro_frame(rb_net_phase()) ? 1 : 0;
    post_match_rule(S);
    // Step 5.
    if (L.resim_active && L.lazy_refresh_at != 0 && S < L.lazy_refresh_at) {
        // After a lazy restore no commit is made before lazy_refresh_at: the peer's inputs for
        // those frames are known, and the misprediction scan starts after them. After a rollback
        // to 296 with a refresh at 299, boundaries 297 and 298 are skipped and 299 rebases.
        L.win.no_undo_boundaries++;
    } else if (L.resim_active && S == L.lazy_refresh_at) {
        rb_state_rebase(&L.commit_ms);
        L.lazy_refresh_at = 0;
        L.win.shadow_refreshes++;
    } else {
        rb_state_commit(S, nullptr, &L.commit_ms);
    }
    rb_net_committed(S);
    // Step 6.
    uint32_t sem_id = L.reader_sem_addr ? game_peek32(L.reader_sem_addr) : 0;
    // The semaphore's count belongs to the kernel object, and restoring guest pages does not bring
    // it back, so it is recorded for rb_net_reader_sem_restore.
    int32_t sem_value = L.reader_sem_addr ? practice_sem_get_value(sem_id) : -1;
    if (sem_value >= 0) {
        rings().sem[slot_of(S)] = {sem_id, sem_value};
        rings().sem_tag[slot_of(S)] = S + 1;
    } else {
        // A zero tag matches no frame, so a rollback to S leaves the semaphore alone.
        rings().sem_tag[slot_of(S)] = 0;
    }
    // Step 7.
    rb_sync_set_mixed(ns.cross_program_match());
    // Taken at re-simulated boundaries too, which replaces a hash that came from a wrong
    // prediction. The mixed setting must be in place before it.
    rings().sync_hash[slot_of(S)] = rb_sync_hash();
    rings().hash_tag[slot_of(S)] = S + 1;
    hash_checks(S);
    // Step 13.
    if (L.resim_active) {
        L.win.resim_frames++;
        if (S < L.resim_end) {
            rb_net_apply_inputs(S, pads);
            return boundary_end(S, began_resim);
        }
        resim_end(S);
    } else {
        live_boundary(S);
    }
    // Step 15.
    if (S == L.early_target && !L.early_done) {
        // Lets the session take in what has arrived before the peer's input count is read.
        ns.rollback_tick();
        uint32_t at;
        if (find_misprediction(std::min(S, ns.peer_input_count()), &at)) {
            L.checked_through = std::max(L.checked_through, std::min(S, ns.peer_input_count()));
            // If the restore fails, the pass goes on to the tick wait like one that found no
            // misprediction.
            if (rb_net_rollback(S, at, pads)) {
                L.win.early++;
                return boundary_end(at, began_resim);
            }
        }
        sched_latency_event('W', "%d", L.tick_seen.load() ? 1 : 0);
        if (L.wait_hook) {
            int64_t t0 = rb_net_now_us();
            L.wait_hook(L.tick_seen.load() != 0);
            L.win.tick_wait_ms += ms_since(t0);
        }
        L.early_done = true;
        rb_net_send_frame(S);
    }
    // Step 16.
    ns.rollback_tick();
    // Step 17.
    if (s.timesync && !L.resim_active && L.ts_samples >= s.ts_window && ns.mode() != 1 &&
        !ns.session_failed())
        time_sync(S);
    // Step 18.
    uint32_t N = ns.peer_input_count();
    bool warm = S < s.warmup + L.loop_start, lock = S < L.lockstep_until;
    bool select = select_screen();
    uint32_t need;
    if (select) {
        L.win.select_frames++;
        // `need` is a count of inputs, so S + 1 asks for the peer's input of frame S itself and
        // leaves nothing to predict.
        need = S + 1;
    } else if (scene || warm || lock) {
        need = S + 1;
    } else {
        // With max_pred 8 at frame 100 the peer's inputs up to 91 must be here. The test keeps the
        // subtraction from wrapping in the first frames.
        need = S >= s.max_pred ? S - s.max_pred : 0;
    }
    // Step 19.
    if (N < need && !ns.session_failed()) {
        int64_t t0 = rb_net_now_us();
        // The returned count replaces N, so the next step also compares the inputs that came in
        // during the wait.
        N = ns.wait_peer_input_frame(need - 1);
        double ms = ms_since(t0);
        L.win.stalls++;
        L.win.stall_ms += ms;
        if (warm || lock || select) L.win.lock_stall_ms += ms;
        L.wait_ms += ms;
        sched_latency_event('T', "%u %.2f", S, ms);
        if (ms > kLongWaitMs || s.log)
            rb_net_log("frame %u waited %.1f ms for the peer's input up to frame %u (%s)", S, ms, need - 1,
                       scene          ? "scene change"
                       : warm || lock ? "warm-up"
                       : select       ? "select screen"
                                      : "prediction window");
    }
    // Steps 20-21.
    uint32_t limit = std::min(S, N);
    uint32_t at;
    bool wrong = find_misprediction(limit, &at);
    // Moved on before the rollback, because rb_net_rollback compares its target with this value to
    // choose the lazy restore. After a failed rollback these frames are not scanned again.
    L.checked_through = std::max(L.checked_through, limit);
    if (wrong && rb_net_rollback(S, at, pads)) return boundary_end(at, began_resim);
    // Step 22.
    uint32_t forced;
    if (forced_rollback(S, pads, &forced)) return boundary_end(forced, began_resim);
    // Step 23.
    hand_over(S, limit, scene);
    // Step 24.
    if (L.window_live_frames >= kStatsEvery) rb_net_stats();
    ns.speed_sample(static_cast<uint64_t>(L.wait_ms * 1000.0));
    L.wait_ms = 0;
    rb_net_apply_inputs(S, pads);
    ns.log_input_line(S, pads, rings().sync_hash[slot_of(S)], rings().input[slot_of(S)].predicted != 0,
                      false);
    L.next_boundary = S + 1;
    L.early_target = RB_NET_NONE;
    L.early_done = false;
    L.tick_seen.store(0);
    return boundary_end(S, began_resim);
}

void rb_net_apply_inputs(uint32_t frame, NetInput pads[2]) {
    RbNetLoop& L = rb_net;
    const RbNetSessionSlots& ns = rb_net_session();
    // The mask keeps the index within the two pads.
    uint32_t slot = ns.player_slot() & 1;
    NetInput applied;
    bool predicted;
    if (ns.peer_input_at(frame, &applied)) {
        L.last_peer_input = applied;
        predicted = false;
    } else {
        predicted = true;
        // The basic guess is that the peer still holds the last input known from it.
        applied = L.last_peer_input;
        uint32_t delay = static_cast<uint32_t>(std::max(L.delay, 0));
        if (frame >= delay) {
            // The input for this frame was made `delay` frames earlier: with a delay of 3, frame
            // 103 looks at the rules of frame 100. This takes the peer's delay to equal ours. If a
            // rule set the input there, the guess follows the rule instead of the last known
            // input.
            uint32_t j = frame - delay;
            const RbNetRuleSlot* r = ring_rule(j);
            if (L.set.intro && ring_intro(j))
                applied = NET_INPUT_NEUTRAL;
            else if (r && r->base != 0)
                applied = r->input;
        }
        L.win.predicted_frames++;
    }
    RbNetInputSlot& in = rings().input[slot_of(frame)];
    in.applied = applied;
    // find_misprediction later compares only slots with this flag set.
    in.predicted = predicted ? 1 : 0;
    rings().input_tag[slot_of(frame)] = frame + 1;
    pads[slot] = ns.local_input_at(frame);
    pads[1 - slot] = applied;
}

void rb_net_send_frame(uint32_t frame) {
    RbNetLoop& L = rb_net;
    const RbNetSessionSlots& ns = rb_net_session();
    int64_t now = rb_net_now_us();
    if (L.sent_once) rb_net_frame_time(static_cast<double>(now - L.last_send_us) / 1000.0, rb_net_fighting());
    L.sent_once = true;
    L.last_send_us = now;
    if (L.group_calls == 0) L.group_start_us = now;
    if (++L.group_calls == kFrameGroup) {
        double ms = static_cast<double>(now - L.group_start_us) / 1000.0 / kFrameGroup;
        // Bounds the value that time_sync multiplies and divides by; a pause averaging 400 ms a
        // frame counts as 100.
        L.frame_ms = std::clamp(ms, kFrameMsMin, kFrameMsMax);
        L.group_calls = 0;
    }
    // With a delay of 2, frame 100 and 98 peer inputs this is 5. The cast makes the difference
    // negative when the peer is ahead: 103 inputs give 0.
    int32_t advantage = L.delay + static_cast<int32_t>(frame - ns.peer_input_count()) + 1;
    ns.set_frame_advantage(advantage);
    // When corrections drop ticks, sampling pauses until ts_resume_frame. Both rings are filled at
    // the same index, because time_sync subtracts them pairwise.
    if (L.set.ts_sleep || frame >= L.ts_resume_frame) {
        uint32_t at = L.ts_samples % L.set.ts_window;
        L.ts_mine[at] = advantage;
        L.ts_peer[at] = ns.peer_frame_advantage();
        L.ts_samples++;
    }
    const RbNetRuleSlot* r = ring_rule(frame);
    // The intro rule goes before the post-match rule, in the same order as in rb_net_apply_inputs;
    // a different order would make the predictions miss.
    if (L.set.intro && ring_intro(frame)) {
        L.win.intro_neutral++;
        ns.push_local_input(frame, true, nullptr);
    } else if (r && r->base != 0) {
        L.win.postmatch_rule++;
        ns.push_local_input(frame, false, &r->input);
    } else {
        ns.push_local_input(frame, false, nullptr);
    }
}

// Goes from boundary `a` back to `b` and starts the re-simulation. On false no re-simulation
// begins, `pads` is untouched, and the caller carries on with the live frame.
bool rb_net_rollback(uint32_t a, uint32_t b, NetInput pads[2]) {
    RbNetLoop& L = rb_net;
    const RbNetSettings& s = L.set;
    L.rollback_start_us = rb_net_now_us();
    L.rollback_cycles0 = host_thread_cycles_self();
    L.rollback_jobs0 = cellSpurs_jobs_run();
    bool ok = false;
    uint32_t pages = 0;
    double ms = 0;
    if (b >= L.rollback_floor) {
        // The lazy restore needs some frames with known inputs to replay, and a refresh point that
        // the replay still reaches. With checked_through past `a` the rebase would not come during
        // the re-simulation.
        if (s.lazy && b < L.checked_through && L.checked_through <= a) {
            ok = rb_state_restore_lazy(b, &pages, &ms);
            L.lazy_refresh_at = L.checked_through;
        } else {
            ok = rb_state_restore_plain(b, &pages, &ms);
            L.lazy_refresh_at = 0;
        }
    }
    if (!ok) {
        L.lazy_refresh_at = 0;
        rb_net_log("frame %u: misprediction at %u (%u frames back) cannot be rolled back (oldest reachable "
                   "%u, floor "
                   "%u) -- DESYNC likely",
                   a, b, a - b, rb_state_oldest_target(), L.rollback_floor);
        return false;
    }
    cellAtrac_rb_rolled_back();
    // Must follow the restore, since it reads the semaphore's id from the restored guest memory.
    rb_net_reader_sem_restore(b);
    uint32_t depth = a - b;
    rb_ktrace_note("rollback at %u to %u (%u frames)", a, b, depth);
    sched_latency_event('M', "%u %u %.2f", a, b, ms);
    RbNetWindowStats& w = L.win;
    w.rollbacks++;
    w.depth[std::min(depth, kDepthCap)]++;
    w.restore_ms += ms;
    w.max_depth = std::max(w.max_depth, depth);
    L.line_rollbacks++;
    L.line_depth = std::max(L.line_depth, depth);
    L.restore_ms = ms;
    L.restore_end_us = rb_net_now_us();
    if (L.sample_left > 0) {
        L.sample_left--;
        rb_prof_start();
        L.prof_armed = true;
    }
    L.resim_active = true;
    L.resim_end = a;
    L.resim_target = b;
    hook_rb_set_resim(1);
    if (s.skip_sound && hook_sound_enable_addr()) {
        if (game_peek32(hook_sound_enable_addr()) == 0) {
            // Each case is counted, but the log line stops once the counter has reached 3.
            if (w.sound_zero_restores++ < kSoundZeroLines)
                rb_net_log("frame %u: the restore of %u brought the sound update's enable word back as zero "
                           "(committed during a re-simulation); the live value is put back after this one",
                           a, b);
        }
        hook_sound_enable_hold(true);
    }
    hook_cut_arm(1);
    if (s.log)
        rb_net_log("frame %u: rollback to %u (%u frames), %u pages restored in %.2f ms", a, b, depth, pages,
                   ms);
    // Records the inputs of `b` again, now with what the peer really sent, so the slot no longer
    // counts as predicted.
    rb_net_apply_inputs(b, pads);
    return true;
}

void rb_net_reader_sem_restore(uint32_t frame) {
    RbNetLoop& L = rb_net;
    if (!L.reader_sem_addr || rings().sem_tag[slot_of(frame)] != frame + 1) return;
    const RbNetSemSlot& rec = rings().sem[slot_of(frame)];
    uint32_t id = game_peek32(L.reader_sem_addr);
    // A different id means that the recorded count belongs to another semaphore.
    if (id != rec.id) return;
    int32_t cur = practice_sem_get_value(id), want = rec.value;
    if (cur == want) return;
    if (practice_sem_set_value(id, want) == 1) {
        if (cur < want) L.total.tokens_back++;
        if (L.set.log)
            rb_net_log("reader completion semaphore %u: %d -> %d (as at boundary %u)", id, cur, want, frame);
    } else {
        rb_net_log("reader completion semaphore %u: could not be set back to %d (now %d)", id, want, cur);
    }
}

bool rb_net_early_check() {
    RbNetLoop& L = rb_net;
    const RbNetSettings& s = L.set;
    if (!L.running || !s.early || L.resim_active || hook_rb_resim()) return false;
    uint32_t n = L.next_boundary;
    // Once armed, further polls answer true at once without a new scan.
    if (n == L.early_target) return true;
    // Frames that wait for the peer's own input are not predicted, so these cases skip the early
    // pass.
    if (n == 0 || n < L.lockstep_until || n < s.warmup + L.loop_start || select_screen()) return false;
    int64_t now = rb_net_now_us();
    if (now - L.early_check_us < kEarlyCheckGapUs) return false;
    L.early_check_us = now;
    rb_net_session().rollback_tick();
    uint32_t at;
    // The scan leaves checked_through alone, so step 15 of the early boundary finds the same frame
    // again.
    if (!find_misprediction(std::min(n, rb_net_session().peer_input_count()), &at)) return false;
    L.early_done = false;
    L.tick_seen.store(0);
    // Set last, because rb_net_note_frame_post starts recording once a target is set, and the
    // resets above would wipe a tick it had noted.
    L.early_target = n;
    return true;
}

bool rb_net_early_pending() {
    return rb_net.early_target != RB_NET_NONE && !rb_net.early_done;
}

void rb_net_note_frame_post() {
    RbNetLoop& L = rb_net;
    if (L.early_target == RB_NET_NONE || L.early_done) return;
    // The time is stored before the flag, so whoever sees the flag also finds a time. Later ticks
    // do not move it.
    if (!L.tick_seen.load()) L.tick_time_us.store(rb_net_now_us());
    L.tick_seen.exchange(1);
}

void rb_net_present_commit() {
    RbNetLoop& L = rb_net;
    if (!L.running || !L.set.early || L.resim_active || hook_rb_resim()) return;
    uint32_t n = L.next_boundary;
    // One commit per boundary number is enough, however often the frame is presented.
    if (n == 0 || n == L.last_present_commit) return;
    L.last_present_commit = n;
    if (L.live_ready && L.boundary_ended) {
        // Cleared so that a live boundary gives at most one present sample.
        L.live_ready = false;
        double d = ms_since(L.boundary_end_us);
        if (d > 0 && d < kLiveCostMaxMs && rb_net_fighting()) rb_net_cost_present(d);
    }
    double ms = 0;
    // Takes the commit for boundary n before that boundary is reached; step 5 still makes its own.
    rb_state_commit(n, nullptr, &ms);
    L.win.early_snapshot_ms += ms;
}
