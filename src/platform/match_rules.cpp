/*
 * Applies the match rules of online and replayed play around the frame's inputs and the game's
 * memory. For each frame the START filter and the training refill turn game state and both inputs
 * into changed buttons or health, keeping their decisions in rings indexed by frame, while
 * hook_match_end_step watches the decided byte and turns a finished match into a pending result.
 * Sync points save the game clocks in a recording and put them back in a replay. The counters in
 * the unnamed namespace serve mainly the log; g_allow also decides when START is pressed
 * automatically.
 */
#include "src/platform/match_rules.h"
#include "src/platform/rollback_slots.h"

#include <chrono>
#include <cstdio>

#include "src/core/memory/hle_store.h"
#include "src/core/replay_playback_slots.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_state.h"
#include "src/platform/mode_manager.h"
#include "src/platform/session_glue.h"
#include "src/platform/start_health.h"
#include "src/platform/throw_break.h"

namespace {

constexpr uint32_t kPhaseFight = 17, kPhaseLoadingLow = 7, kPhaseLoadingHigh = 12;
constexpr uint32_t kRoundFought = 5, kRoundStateMax = 31, kGameTypeRounds = 4;
constexpr uint32_t kSkipPressFrames = 3;
constexpr uint32_t kRulesTraining = 1u << 0, kRulesAutoRound = 1u << 1, kRulesAutoIntro = 1u << 2;
constexpr uint32_t kTimerWord = 3600, kGiveUpFrames = 60, kSummaryFrames = 1800;
constexpr uint32_t kHealth1 = 1724, kHealth2 = 3980, kFullOffset = 4;
// hook_start_kind's answer is compared with kIntro, so these numbers must agree with the ones the
// START ring works with.
enum Kind : uint8_t { kNone = 0, kIntro = 1, kAfterRound = 2 };
// kAny means that neither the decided byte nor the winner byte names an outcome, so the round
// counts alone may tell.
enum Winner { kP1, kP2, kDraw, kAny };

// Counts since the last stats line, which sets them all back to zero. `logged` and `last_presses`
// keep the log from repeating itself in between.
struct StartStats {
    uint32_t out[2] = {0, 0}, kept = 0, skipped = 0;
    bool logged = false;
    uint8_t last_presses = 0;
};
// last_frame starts at -1 so that frame 0 is accepted; `frames` is how long the present kind of
// scene has lasted.
struct Allowance {
    int64_t last_frame = -1;
    uint8_t kind = kNone;
    uint32_t frames = 0;
};
struct TrainingStats {
    uint32_t refills[2] = {0, 0}, kept[2] = {0, 0};
    uint32_t last_summary = 0;
};
StartStats g_start;
Allowance g_allow;
TrainingStats g_training;

// Guest memory is big-endian, so the byte at `address` is the top one of the word read there. The
// three bytes after it are read as well and dropped.
uint8_t byte_at(uint32_t address) {
    return static_cast<uint8_t>(game_peek32(address) >> 24);
}

bool in_fight_phase() {
    return fight_in_battle_mode() && game_peek32(hook_addrs.phase) == kPhaseFight;
}

// Round states 1 and 2 count as the intro, 8, 9 and 12 as after the round. All others give kNone,
// as does being outside the fight phase or about to go to the select screen.
uint8_t scene_kind() {
    uint32_t r = game_peek32(hook_addrs.round_state);
    if (!in_fight_phase() || fight_next_mode() == MODE_SELECT || r > kRoundStateMax) return kNone;
    if (r == 1 || r == 2) return kIntro;
    if (r == 8 || r == 9 || r == 12) return kAfterRound;
    return kNone;
}

// Prints only if something was counted, but clears the counts either way, so the next match starts
// from zero.
void start_stats_line(uint32_t frame, const char* when) {
    StartStats& s = g_start;
    if (s.out[0] || s.out[1] || s.kept || s.skipped)
        net_log("frame %u: no pause online, %s: START taken out on %u frame(s) of P1's input and %u of P2's, "
                "kept "
                "on %u (the post-match skip), skipped on %u (both players pressed)",
                frame, when, s.out[0], s.out[1], s.kept, s.skipped);
    s = StartStats{};
}

void add_be32(uint32_t address, uint32_t n) {
    hle_store_be32(address, game_peek32(address) + n);
}

// Steady time, not the time of day: only differences between two values mean anything.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

const char* winner_text(uint32_t p1, uint32_t p2) {
    return p1 > p2 ? "P1" : p2 > p1 ? "P2" : "none (draw)";
}

} // namespace

// Live play keeps the seed it was given; a replay takes the one replay_check_sync_point returns.
// Sync points are numbered from 0, so the scene change must already be counted: the first one has
// count 1 and index 0.
uint32_t hook_sync_point_seed(int kind, uint32_t seed) {
    if (!net_replay_mode()) return seed;
    return replay_check_sync_point(net_scene_change_count() - 1, kind, seed);
}

void hook_sync_point_record(int kind, uint32_t frame, uint32_t agreed, uint32_t seed) {
    if (!replay_recording_active()) return;
    ReplaySyncPoint p{};
    p.kind = static_cast<uint32_t>(kind);
    p.frame = frame;
    p.barrier_frame = agreed;
    p.seed = seed;
    // A pause carries no clocks; its payload fields keep the zeros from the initialiser.
    p.has_payload = kind != HOOK_SYNC_PAUSE;
    if (p.has_payload) {
        p.clock = game_peek64(hook_addrs.clocks);
        p.counters[0] = game_peek32(hook_addrs.game_frame);
        p.counters[1] = game_peek32(hook_addrs.start_b);
        p.counters[2] = game_peek32(hook_addrs.start_c);
    }
    replay_record_sync_point(p);
}

void hook_sync_point_restore() {
    uint64_t clock = 0;
    uint32_t counters[3] = {};
    if (!net_replay_mode() || !replay_sync_point_payload(net_scene_change_count() - 1, &clock, counters))
        return;
    // The counters must be written back in the order hook_sync_point_record saved them:
    // game_frame, start_b, start_c. Without a payload the return above leaves the game's clocks
    // alone.
    hle_store_be64(hook_addrs.clocks, clock);
    hle_store_be32(hook_addrs.game_frame, counters[0]);
    hle_store_be32(hook_addrs.start_b, counters[1]);
    hle_store_be32(hook_addrs.start_c, counters[2]);
}

// Moves on the same four clocks that a sync point saves, so they keep their distance from each
// other. The first is 64 bits wide; the other three wrap at 32 bits.
void hook_game_clock_advance(uint32_t frames) {
    hle_store_be64(hook_addrs.clocks, game_peek64(hook_addrs.clocks) + frames);
    add_be32(hook_addrs.game_frame, frames);
    add_be32(hook_addrs.start_b, frames);
    add_be32(hook_addrs.start_c, frames);
}

void hook_rounds_to_win() {
    int32_t want = hook_match.rounds_to_win;
    // Zero or less leaves the game's own setting. Nothing is written once the frames are driven,
    // nor for a match rule other than 4.
    if (want <= 0 || hook_fbc.driven || game_peek32(hook_addrs.match_rule) != kGameTypeRounds) return;
    uint8_t old = byte_at(hook_addrs.rounds_to_win);
    if (old == want) return;
    hle_store_u8(hook_addrs.rounds_to_win, static_cast<uint8_t>(want));
    net_log("frame %u: rounds to win %u -> %d (QV_NET_ROUNDS)", hook_fbc.frame, old, want);
}

void hook_match_start(uint32_t frame) {
    if (hook_fbc.driven) start_stats_line(frame, "after the last match");
    hook_match.match_start_frame = frame;
    hook_match.match_begun = true;
    // A result still pending from the match before is dropped here, so it has to be flushed before
    // the next match starts.
    hook_match.result.pending = false;
    net_mismatch_window_start(frame);
    if (net_replay_mode())
        replay_match_began(frame);
    else
        replay_begin_match(frame);
}

void hook_lockstep_pause(uint32_t frame) {
    FrameBoundaryContext& f = hook_fbc;
    f.pause_request = 0;
    f.resume_pending = 1;
    f.paused = 1;
    // Kept so that lockstep can resume at this same frame number when the next fight starts.
    f.frame = frame;
    f.hold_mask = 0;
    net_force_local_buttons(false, 0);
    // Neutral inputs replace the fight's last ones, which would otherwise stay applied as held
    // buttons during the select screen.
    f.applied[0] = hook_input_word(hook_neutral_input());
    f.applied[1] = hook_input_word(hook_neutral_input());
    if (f.driven) start_stats_line(frame, "after the last match");
    net_log("frame %u: lockstep paused (in-game select); it resumes at this frame when the next fight starts",
            frame);
}

void hook_start_allowance_reset() {
    g_allow = Allowance{};
}

// Presses START by itself for a few frames at a set point of the intro or the after-round scene,
// and blocks the START button in all other scenes. A frame number seen before returns 0 and
// changes nothing, so the scene's length is counted once per frame.
uint16_t hook_start_allowance(uint32_t frame) {
    if (!hook_fbc.driven || int64_t{frame} <= g_allow.last_frame) return 0;
    g_allow.last_frame = frame;
    uint8_t kind = scene_kind();
    net_block_start_button(kind == kNone);
    // The count restarts at 1 when the kind of scene changes and is 0 outside of both kinds.
    g_allow.frames = kind == kNone ? 0 : kind == g_allow.kind ? g_allow.frames + 1 : 1;
    g_allow.kind = kind;
    const int32_t* press = hook_match.press_frames;
    // With neither press set, the extra buttons are not touched at all.
    if (press[0] == -1 && press[1] == -1) return 0;
    int32_t m = kind == kIntro ? press[0] : press[1];
    // With a press frame of 10, START is down on frames 11, 12 and 13 of the scene. -1 turns the
    // press off for that kind of scene alone.
    bool on = kind != kNone && m != -1 && g_allow.frames > static_cast<uint32_t>(m) &&
              g_allow.frames <= static_cast<uint32_t>(m) + kSkipPressFrames;
    uint16_t extra = on ? HOOK_BUTTON_START : 0;
    net_set_extra_buttons(extra);
    return extra;
}

// 1 for phases 7 to 12, and for lower ones only in battle mode. Everything above 12 gives 0, and
// so does phase 17, the one in_fight_phase looks for.
int hook_fight_phase_kind() {
    uint32_t phase = game_peek32(hook_addrs.phase);
    if (phase > kPhaseLoadingHigh) return 0;
    if (phase >= kPhaseLoadingLow) return 1;
    return fight_in_battle_mode() ? 1 : 0;
}

// Rewrites both players' inputs in place according to one decision for the frame. With `counting`
// false the inputs change in the same way but nothing is counted or logged, so a frame can be run
// again without counting twice.
void hook_start_filter(uint32_t frame, NetInput inputs[2], bool counting) {
    // SELECT from either player takes START from both. It runs last, so it also removes a START
    // that the decision has just added.
    auto select_rule = [&] {
        if (replay_rule_select_start_filter() &&
            ((inputs[0].buttons | inputs[1].buttons) & HOOK_BUTTON_SELECT))
            for (int i = 0; i < 2; i++)
                inputs[i].buttons &= static_cast<uint16_t>(~HOOK_BUTTON_START);
    };
    if (!hook_fbc.driven) {
        if (net_replay_mode()) select_rule();
        return;
    }
    HookStartInput in{fight_in_battle_mode(), game_peek32(hook_addrs.phase),
                      byte_at(hook_addrs.match_decided) != 0, static_cast<uint32_t>(fight_next_mode()),
                      game_peek32(hook_addrs.round_state)};
    uint32_t rules = fight_rules_word();
    // Taken before the inputs are rewritten; the counts below compare it with what is left
    // afterwards.
    bool held[2] = {(inputs[0].buttons & HOOK_BUTTON_START) != 0,
                    (inputs[1].buttons & HOOK_BUTTON_START) != 0};
    // Has to run before hook_start_presses and hook_start_kind, which look up this frame in the
    // same ring.
    int d = hook_start_press_step(hook_start_ring, frame, in, inputs, rules & kRulesAutoRound,
                                  rules & kRulesAutoIntro);
    for (int i = 0; i < 2; i++) {
        if (d == HOOK_START_PRESS) inputs[i].buttons |= HOOK_BUTTON_START;
        if (d == HOOK_START_TAKE_OUT) inputs[i].buttons &= static_cast<uint16_t>(~HOOK_BUTTON_START);
    }
    select_rule();
    if (!counting) return;
    StartStats& s = g_start;
    // Counts only if START is still down for both players after the SELECT rule.
    if (d == HOOK_START_PRESS && (inputs[0].buttons & inputs[1].buttons & HOOK_BUTTON_START)) s.skipped++;
    uint8_t presses = hook_start_presses(hook_start_ring, frame);
    // Bit 0 is P1 and bit 1 is P2. Frames without a press do not clear last_presses, so a player
    // who taps START repeatedly is logged once.
    if (presses != 0 && presses != s.last_presses) {
        bool intro = hook_start_kind(hook_start_ring, frame) == kIntro;
        net_log("frame %u: %s (round state %u): START pressed by %s", frame,
                intro ? "the intro" : "after the round", in.round_state,
                presses == 3   ? "both players (skip requested)"
                : presses == 1 ? "P1 (skipped once P2 presses it too)"
                               : "P2 (skipped once P1 presses it too)");
        s.last_presses = presses;
    }
    if (!held[0] && !held[1]) return;
    // Counts frames, not players: both holding START in one frame adds 1.
    if (d == HOOK_START_PASS) {
        s.kept++;
        return;
    }
    bool out[2] = {held[0] && !(inputs[0].buttons & HOOK_BUTTON_START),
                   held[1] && !(inputs[1].buttons & HOOK_BUTTON_START)};
    for (int i = 0; i < 2; i++)
        s.out[i] += out[i];
    if ((out[0] || out[1]) && !s.logged) {
        s.logged = true;
        net_log("frame %u: START taken out of %s input (no pause/soft reset online; phase %u, mode %d)",
                frame,
                out[0] && out[1] ? "both players'"
                : out[0]         ? "P1's"
                                 : "P2's",
                in.phase, fight_current_mode());
    }
}

// Puts health back during driven training matches. hook_health_refill_step decides from the
// frame's health, full health and inputs, and only the values it marks as set are written to the
// game.
void hook_training_refill(uint32_t frame, NetInput inputs[2], bool counting) {
    if (!hook_fbc.driven || !(fight_rules_word() & kRulesTraining)) return;
    uint32_t block = hook_addrs.fighter_word;
    const uint32_t health_at[2] = {block + kHealth1, block + kHealth2};
    // The step below is called outside of a fought round too, with this flag false, rather than
    // being skipped.
    bool fighting = fight_in_battle_mode() && game_peek32(hook_addrs.round_state) == kRoundFought &&
                    byte_at(hook_addrs.match_decided) == 0;
    HookHealthInput in{fighting, {}, {}};
    for (int i = 0; i < 2; i++) {
        in.health[i] = static_cast<int32_t>(game_peek32(health_at[i]));
        in.full[i] = static_cast<int32_t>(game_peek32(health_at[i] + kFullOffset));
    }
    HookHealthDecision d = hook_health_refill_step(hook_health_ring, frame, in, inputs);
    // Holds the timer word at 3600 while the decision is valid, and writes only when the game has
    // changed it.
    if (d.valid && game_peek32(hook_addrs.match_word) != kTimerWord)
        hle_store_be32(hook_addrs.match_word, kTimerWord);
    for (int i = 0; i < 2; i++)
        if (d.set[i]) hle_store_be32(health_at[i], static_cast<uint32_t>(d.value[i]));
    if (!counting) return;
    TrainingStats& t = g_training;
    for (int i = 0; i < 2; i++) {
        t.refills[i] += d.refilled[i];
        t.kept[i] += d.kept[i];
        if (d.gave_up[i])
            net_log("frame %u: training: P%d held SELECT for %u frames -- gives up (KO); this session so "
                    "far: health "
                    "refilled %u x / %u x, kept from 0 (no KO) %u x / %u x",
                    frame, i + 1, kGiveUpFrames, t.refills[0], t.refills[1], t.kept[0], t.kept[1]);
    }
    // At most one summary per 1800 frames, and only while fighting: after one at frame 1850 the
    // next comes at 3650 or later.
    if (fighting && frame >= t.last_summary + kSummaryFrames) {
        t.last_summary = frame;
        net_log("frame %u: training: health refilled %u x (P1), %u x (P2), kept from 0 (no KO) %u x / %u x "
                "so far",
                frame, t.refills[0], t.refills[1], t.kept[0], t.kept[1]);
    }
}

void hook_throw_break_rule() {
    bool fought = net_active() && in_fight_phase() && game_peek32(hook_addrs.round_state) == kRoundFought &&
                  byte_at(hook_addrs.match_decided) == 0;
    uint32_t delay = net_replay_mode() ? replay_effective_delay() : net_input_delay();
    // Called with false as well, so the rule goes off as soon as the round is no longer being
    // fought. A replay passes its own effective delay in place of the live input delay.
    game_throw_break_set(fought && replay_rule_throw_breaks(), static_cast<int32_t>(delay));
}

// Turns the game's end-of-match bytes into a score, preferring the fighters' round counts when
// they agree with the outcome. With d = 1, 3 rounds to win and counts 3 and 1 the score is 3-1.
// The same counts with d = 2 contradict it, so the score becomes 0-3 with counts_fit false.
HookMatchScore hook_match_score(uint8_t d, uint8_t rounds, uint8_t w, uint8_t c1, uint8_t c2) {
    // At least 1, so that a score made from the outcome alone is never 0-0, which the caller takes
    // for no result.
    uint32_t r = rounds == 0 ? 1 : rounds;
    // The decided byte goes first; the winner byte is asked only when that is not 1, 2 or 3.
    Winner e = d == 1 ? kP1 : d == 2 ? kP2 : d == 3 ? kDraw : w == 0 ? kP1 : w == 1 ? kP2 : kAny;
    Winner by_counts = c1 > c2 ? kP1 : c1 < c2 ? kP2 : kDraw;
    bool fit = c1 <= r && c2 <= r && (c1 || c2) && (e == kAny || e == by_counts);
    if (fit) return {c1, c2, true};
    switch (e) {
    case kP1:
        return {r, 0, false};
    case kP2:
        return {0, r, false};
    case kDraw:
        return {r, r, false};
    default:
        return {0, 0, false};
    }
}

void hook_match_end_check(uint32_t frame, bool hash_known, uint64_t hash) {
    hook_match_end_step(frame, hash_known, hash, hook_rb_net_running());
}

// Follows the decided byte from frame to frame: the first frame where it is set with a usable
// score ends the match, and its return to 0 makes ready for the next one.
void hook_match_end_step(uint32_t frame, bool hash_known, uint64_t hash, bool rollback_running) {
    HookMatchState& m = hook_match;
    uint8_t d = byte_at(hook_addrs.match_decided), r = byte_at(hook_addrs.rounds_to_win);
    uint8_t w = byte_at(hook_addrs.winner), c1 = byte_at(hook_addrs.rounds_p1),
            c2 = byte_at(hook_addrs.rounds_p2);
    HookMatchScore s = hook_match_score(d, r, w, c1, c2);
    if (d == 0 && m.result.pending) {
        // Soon after the end, a cleared byte under rollback means the end was undone, not that a
        // new match began. The bookkeeping goes back to a running match and the return skips the
        // flush, so the withdrawn result is not handed on.
        if (rollback_running && frame < m.result.end_frame + HOOK_ROLLBACK_UNDO_FRAMES) {
            net_log("frame %u: the match end seen at frame %u was rolled back -- no result yet", frame,
                    m.result.end_frame);
            m.result.pending = false;
            m.match_over_seen = false;
            m.match_begun = true;
            // The test keeps the unsigned count from wrapping below 0.
            if (m.matches) m.matches--;
            return;
        }
    }
    if (d == 0) {
        // Only on the change from a finished match, not on each frame of a running one.
        // match_over_seen starts out true, so a byte already set at the start is not taken for a
        // match's end until it has been 0 once.
        if (m.match_over_seen) m.match_begun = true;
        m.match_over_seen = false;
    } else if (!m.match_over_seen && (s.p1 || s.p2)) {
        m.match_over_seen = true;
        m.match_begun = false;
        m.matches++;
        net_log("frame %u: match %u over, P1 %u - P2 %u, winner %s", frame, m.matches, s.p1, s.p2,
                winner_text(s.p1, s.p2));
        if (!s.counts_fit)
            net_log("frame %u: the fighters' round counts (%u, %u) do not fit the match (rounds to win %u, "
                    "decided "
                    "byte %u, winner byte %u): score from the decided byte",
                    frame, c1, c2, r, d, w);
        if (hook_fbc.driven) start_stats_line(frame, "the match");
        // Everything the report needs is copied now, because the game's bytes may change before
        // the result is flushed.
        m.result = {true,       frame,   static_cast<uint8_t>(s.p1), static_cast<uint8_t>(s.p2), hash,
                    hash_known, now_ms()};
    }
    // Reached on frames without a new end as well, so a result left pending comes up again on the
    // next call.
    hook_result_flush(false);
}

// Clears the counters and the START allowance of this unit only; hook_match and the two rings keep
// their contents.
void hook_match_rules_reset() {
    g_start = StartStats{};
    g_allow = Allowance{};
    g_training = TrainingStats{};
}
