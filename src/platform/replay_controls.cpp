/*
 * Sets the pace of a replay, frame by frame: normal, slow, fast, paused, stepping or seeking, and
 * reports its status. The command step applies commands, pad presses and seeks, and holds the
 * thread in its loop while paused. The wait path stands before the real frame wait and skips it
 * for fast frames, adds vblanks for slow ones, or runs its own pause loop when no command file is
 * used. A seek spans many frames: a checkpoint is restored, frames run fast until the goal, and
 * then the pause takes hold. These paths share replay_cmd with the command reader and keep their
 * own bookkeeping in g_ctl.
 */
#include "src/platform/replay_controls.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/fs.h"
#include "src/core/memory/hle_store.h"
#include "src/core/pending.h"
#include "src/core/process/boot.h"
#include "src/core/replay_playback_slots.h"
#include "src/core/syscall/syscall_table.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/hook_net.h"
#include "src/platform/hook_state.h"
#include "src/platform/late_input.h"
#include "src/platform/mode_manager.h"
#include "src/platform/qv_addr.h"
#include "src/platform/rb_mode.h"
#include "src/platform/replay_checkpoint.h"
#include "src/platform/replay_command.h"
#include "src/platform/replay_steps.h"
#include "src/platform/resim_cuts.h"
#include "src/platform/slot_hooks.h"

namespace {

constexpr int kStatusRenameTries = 5;

struct Controls {
    bool fast = false;
    // Shared by the callers of pad_edges, so whichever reads first consumes a press.
    uint16_t previous_buttons = 0;
    uint64_t status_word = 0;
    bool first_shown = false;
    uint64_t last_status_ms = 0;
    bool status_written = false;
    // Guest addresses looked up on first use; 0 means not looked up yet.
    uint32_t fast_clear[2] = {0, 0};
};
Controls g_ctl;

using Clock = std::chrono::steady_clock;
uint64_t controls_now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

bool decided() {
    return vm_base[hook_addrs.match_decided] != 0;
}
bool in_fight_phase() {
    return game_peek32(hook_addrs.phase) == CUT_PHASE_FIGHT;
}
bool requests_pending() {
    return hook_fbc.start_request.load() || hook_fbc.pause_request.load();
}

// The local pad's buttons (0 when none is connected).
uint16_t pad_buttons(bool* connected) {
    NetLocalPad pad;
    *connected = net_read_local_pad(&pad) >= 0 && pad.len > 0;
    // Joins two button bytes into one mask, the second as the high byte: 0x01 and 0x08 give
    // 0x0801.
    return *connected ? static_cast<uint16_t>(pad.button[2] | pad.button[3] << 8) : 0;
}

// The SELECT check of the status step: the pad held, not its edge.
void select_held_check() {
    bool connected = false;
    if (hook_replay_controls_on() && (pad_buttons(&connected) & HOOK_PAD_SELECT) && connected)
        replay_cmd.select_latch.store(1);
    // Tested outside the pad condition because a "quit" command sets the same latch, even with the
    // pad controls turned off.
    if (replay_cmd.select_latch.load()) hook_replay_exit(REPLAY_END_SELECT, true);
}

// Newly pressed buttons since the last read.
uint16_t pad_edges() {
    bool connected = false;
    uint16_t now = pad_buttons(&connected);
    // Keeps the bits that are down now and were up before: 0x0001 followed by 0x0009 gives 0x0008.
    // A missing pad reads as 0, so a button held while it reconnects counts as a new press.
    uint16_t edges = static_cast<uint16_t>(now & ~g_ctl.previous_buttons);
    g_ctl.previous_buttons = now;
    return edges;
}

void refresh_status_word() {
    const FrameBoundaryContext& f = hook_fbc;
    uint64_t w = f.frame;
    // The narrowing to eight bits keeps a negative mode from spreading into the higher fields: -1
    // is stored as 0xFF. hook_replay_status unpacks the same layout, so both must change together.
    w |= uint64_t{static_cast<uint8_t>(fight_current_mode())} << 32;
    w |= uint64_t{static_cast<uint8_t>(fight_next_mode())} << 40;
    if (f.lockstep_on.load()) w |= REPLAY_BIT_ACTIVE;
    if (f.idle) w |= REPLAY_BIT_IDLE;
    if (replay_cmd.state.paused || f.paused) w |= REPLAY_BIT_PAUSED;
    if (replay_playing_live()) w |= REPLAY_BIT_LIVE;
    g_ctl.status_word = w;
}

} // namespace

bool replay_fast_on() {
    return g_ctl.fast;
}

bool replay_fast_frame() {
    const ReplayCommandUnit& u = replay_cmd;
    // With a goal of 1000, frame 998 is fast and frame 999 is not, so the last frame before the
    // goal runs normally. The 64-bit sum cannot wrap.
    if (u.seek_goal != REPLAY_NO_GOAL)
        return uint64_t{replay_to_recorded_frame(hook_fbc.frame)} + 1 < u.seek_goal;
    // At speed 4, frames 1, 2 and 3 are fast and frame 4 is not, which leaves one frame in four at
    // the normal pace.
    if (u.state.speed > 1.0) return hook_fbc.frame % static_cast<uint32_t>(u.state.speed) != 0;
    return false;
}

// Switches resimulation, cuts and the sound hold together with the flag, so the flag should change
// only through here. With a command file, the two guest words are zeroed on each call, whether
// fast goes on or off.
void replay_set_fast(bool on) {
    g_ctl.fast = on;
    hook_rb_set_resim(on ? 1 : 0);
    hook_cut_arm(on ? 1 : 0);
    hook_sound_enable_hold(on);
    if (hook_replay_commanded()) {
        for (int i = 0; i < 2; i++) {
            if (g_ctl.fast_clear[i] == 0) g_ctl.fast_clear[i] = game_addr(REPLAY_FAST_CLEAR_US[i], 4);
            hle_store_be32(g_ctl.fast_clear[i], 0);
        }
    }
}

void replay_restore_fast(bool on) {
    // False leaves the current mode as it is rather than switching fast off.
    if (on) replay_set_fast(true);
}

std::string replay_status_json(const ReplayStatusFacts& s) {
    const ReplayCommandUnit& u = replay_cmd;
    char head[512];
    std::snprintf(head, sizeof head,
                  "{\"frame\":%u,\"start\":%u,\"end\":%u,\"paused\":%s,\"speed\":%.2f,\"control\":%d,"
                  "\"verified\":%s,\"seeking\":%s,\"seekable\":%s,\"rounds\":[",
                  s.frame, s.start, s.end, u.state.paused ? "true" : "false", u.state.speed, u.state.control,
                  u.state.verified ? "true" : "false", u.seek_goal != REPLAY_NO_GOAL ? "true" : "false",
                  s.seekable ? "true" : "false");
    std::string out = head;
    bool first = true;
    for (uint32_t r : s.rounds) {
        // Rounds outside the reported range are dropped without clearing the first flag, so no
        // stray comma appears: 50, 400 and 900 in a range of 100 to 1000 give [400,900].
        if (r < s.start || r > s.end) continue;
        out += (first ? "" : ",") + std::to_string(r);
        first = false;
    }
    // The error text goes in unescaped, so it must hold no quote, backslash or control character.
    out += "],\"error\":\"" + u.last_error + "\",\"unverified_from\":";
    out += u.state.verified ? "null" : std::to_string(u.state.unverified_from);
    out += "}";
    return out;
}

bool replay_status_due(uint64_t now, bool forced) {
    Controls& c = g_ctl;
    // The first write passes whatever the clock reads. A forced write also restarts the interval
    // for the unforced ones.
    if (!forced && c.status_written && now - c.last_status_ms < REPLAY_STATUS_INTERVAL_MS) return false;
    c.status_written = true;
    c.last_status_ms = now;
    return true;
}

void replay_status_write(bool forced) {
    if (!hook_replay_commanded()) return;
    NetEnvText path_env = net_getenv("QV_REPLAY_STATUS");
    const char* path = path_env.c_str();
    // The due check comes last because it records the time of the write; asked earlier, it would
    // use up the interval even without a path.
    if (!path || !*path || !replay_status_due(controls_now_ms(), forced)) return;
    ReplayStatusFacts facts{};
    facts.frame = replay_to_recorded_frame(hook_fbc.frame);
    replay_seek_range(&facts.start, &facts.end);
    const std::vector<HookCheckpoint>& e = replay_checkpoint_cache.entries;
    // Reports the same lower bound that the command poll clamps a seek to, unless the oldest
    // checkpoint lies beyond the end.
    if (!e.empty() && facts.end >= e.front().frame) facts.start = std::max(facts.start, e.front().frame + 1);
    facts.seekable = !hook_fbc.loading && in_fight_phase() && !e.empty();
    facts.rounds = replay_pending_rounds();
    std::string text = replay_status_json(facts);
    host_fs_replace(
        path, [&](std::FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        kStatusRenameTries);
}

// Takes counts that gathered on the semaphore while the thread slept; left there, they would let
// the next waits pass at once. The handler is called directly with guest registers, so r3 and r4
// are put back afterwards.
void replay_drain_frame_semaphore(PpuContext* ctx) {
    uint64_t r3 = ctx->gpr[3], r4 = ctx->gpr[4];
    Lv2SyscallHandler trywait = lv2_syscall_table.entry[HOOK_SLOT_SEM_TRYWAIT];
    for (uint32_t i = 0; i < REPLAY_DRAIN_TAKES && trywait; i++) {
        // Loaded again on each turn because the handler leaves its result in r3.
        ctx->gpr[3] = game_peek32(hook_addrs.frame_sem);
        ctx->gpr[4] = 0;
        if (trywait(ctx, &lv2_syscall_table) != 0 || ctx->gpr[3] != 0) break;
    }
    ctx->gpr[3] = r3;
    ctx->gpr[4] = r4;
}

void hook_replay_command_step(PpuContext* ctx, uint32_t frame, bool ready) {
    ReplayCommandUnit& u = replay_cmd;
    bool slept = false;
    // The first pass does not sleep, so a running replay is not delayed; later passes are the
    // polling of a held one.
    for (bool first = true;; first = false) {
        if (!first) {
            std::this_thread::sleep_for(std::chrono::milliseconds(REPLAY_STEP_SLEEP_MS));
            slept = true;
        }
        hook_replay_command_poll();
        uint16_t edges = pad_edges();
        if (edges & HOOK_PAD_SELECT) u.select_latch.store(1);
        // SELECT wins when both buttons are pressed in the same read.
        if ((edges & HOOK_PAD_START) && !u.select_latch.load()) u.state.paused = !u.state.paused;
        if (u.select_latch.load()) hook_replay_exit(REPLAY_END_SELECT, true);
        if (u.state.seek_pending) {
            // Cleared before the attempt, so a seek that fails is not tried again on the next
            // pass.
            u.state.seek_pending = 0;
            if (replay_checkpoint_seek(ctx, u.state.seek_target, ready)) {
                u.seek_goal = u.state.seek_target;
                // The pause does not hold yet: while a goal is set, the loop is left before the
                // pause is tested. For a goal of 1000 the frames run on until 1000 is reached, the
                // goal is cleared, and only then does the loop hold.
                u.state.paused = 1;
            } else {
                u.last_error = REPLAY_ERROR_NO_CHECKPOINT;
                u.seek_goal = REPLAY_NO_GOAL;
            }
        }
        // Read after the seek, since a restore can move the frame back.
        uint32_t rf = replay_to_recorded_frame(hook_fbc.frame);
        if (u.seek_goal != REPLAY_NO_GOAL && rf >= u.seek_goal) {
            // With the viewer's pad in control, a seek back from 900 to 600 lowers the unverified
            // start to 600.
            if (u.state.control != 0) {
                u.state.unverified_from = std::min(u.state.unverified_from, rf);
                replay_mark_unverified_from(hook_fbc.frame);
            }
            u.seek_goal = REPLAY_NO_GOAL;
            replay_set_fast(false);
            // Forced, so that the end of the seek is reported without waiting for the interval.
            replay_status_write(true);
        }
        replay_status_write(false);
        uint32_t lo = 0, hi = 0;
        replay_seek_range(&lo, &hi);
        // A verified replay stops at the recording's last frame. Once the viewer has played, that
        // limit no longer applies and the finished match is the stop instead.
        bool end = u.state.verified && hook_fbc.frame > replay_to_playback_frame(hi);
        bool over = !u.state.verified && hook_match.match_over_seen && !hook_match.match_begun;
        // Set again on each pass, so "resume" alone cannot run past the end; a successful seek can
        // still leave the loop.
        if (end || over) u.state.paused = 1;
        if (u.seek_goal != REPLAY_NO_GOAL) break;
        if (!end && !over) {
            if (!u.state.paused) break;
            if (u.state.step_pending) {
                u.state.step_pending = 0;
                break;
            }
        }
        // Reached only when the loop is about to hold, so a paused replay does not stay in fast
        // mode.
        if (g_ctl.fast) replay_set_fast(false);
    }
    if (slept) replay_drain_frame_semaphore(ctx);
    if (ready && !decided() && !requests_pending())
        replay_set_fast(replay_fast_frame());
    else
        replay_set_fast(false);
    hook_rb_set_frame(frame);
}

uint64_t replay_status_word() {
    return g_ctl.status_word;
}

void replay_controls_reset() {
    g_ctl = Controls{};
}

uint32_t hook_replay_control() {
    return hook_replay_commanded() ? static_cast<uint32_t>(replay_cmd.state.control) : 0;
}
bool hook_replay_seeking() {
    return replay_cmd.seek_goal != REPLAY_NO_GOAL;
}

void hook_replay_status_step(PpuContext*) {
    refresh_status_word();
    const FrameBoundaryContext& f = hook_fbc;
    // Covers the time when lockstep is off or idle. A seek or step read here stays pending until
    // the command step takes it.
    if (!(f.lockstep_on.load() && !f.idle)) {
        hook_replay_command_poll();
        select_held_check();
    }
    if (const char* why = replay_live_poll_end()) hook_replay_exit(why, false);
}

int64_t hook_replay_wait_path(PpuContext* ctx, int64_t (*real_wait)(PpuContext*)) {
    Controls& c = g_ctl;
    ReplayCommandUnit& u = replay_cmd;
    FrameBoundaryContext& f = hook_fbc;
    if (!c.first_shown) {
        c.first_shown = true;
        net_log("replay: START pauses, SELECT ends the replay");
    }
    bool commanded = hook_replay_commanded();
    if (!replay_check_end(f.frame)) {
        // Pausing instead of exiting leaves the viewer able to seek back from the end.
        if (commanded && u.state.verified)
            u.state.paused = 1;
        else
            hook_replay_exit(replay_playing_live() ? "the live match is over" : "the replay is over", false);
    }
    if (replay_playing_live()) {
        // The tick lets commands and SELECT be noticed during the wait. A result of 2 calls for
        // the drain, and 0 ends the replay.
        int r = replay_live_buffer_wait(f.frame, hook_replay_wait_tick);
        if (r == 2) replay_drain_frame_semaphore(ctx);
        if (r == 0) hook_replay_exit(REPLAY_END_SELECT, true);
    }
    if (commanded) {
        hook_replay_command_poll();
        if (!f.loading && fight_in_battle_mode() && in_fight_phase() && !decided() && !requests_pending()) {
            // A running seek skips the wait on every frame that gets here, including frame 999 of
            // a seek to 1000, where replay_fast_frame alone would say no.
            replay_set_fast(u.seek_goal != REPLAY_NO_GOAL ? true : replay_fast_frame());
            if (c.fast) {
                fight_debug_frame_hook(ctx);
                hook_practice_drain_game_semaphore(ctx);
                // Returning without real_wait is what makes the frame fast.
                return 0;
            }
        } else if (c.fast) {
            replay_set_fast(false);
        }
        // Speed 0.5 asks for 1 extra vblank and 0.25 for 3, so a frame lasts two or four times as
        // long.
        if (u.state.speed < 1.0) boot_delay_vblanks(static_cast<int32_t>(1.0 / u.state.speed) - 1);
        return real_wait(ctx);
    }
    if (hook_replay_controls_on()) {
        uint16_t edges = pad_edges();
        if (edges & HOOK_PAD_SELECT) {
            u.select_latch.store(1);
            hook_replay_exit(REPLAY_END_SELECT, true);
        }
        if ((edges & HOOK_PAD_START) && !u.select_latch.load()) {
            net_log("replay: paused at frame %u", f.frame);
            Clock::time_point since = Clock::now();
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(REPLAY_PAUSE_POLL_MS));
                uint16_t e = pad_edges();
                if (e & HOOK_PAD_SELECT) {
                    u.select_latch.store(1);
                    break;
                }
                // Edges are compared, so the press that began the pause cannot also end it; START
                // must be released first.
                if (e & HOOK_PAD_START) break;
            }
            net_log("replay: going on (paused %.1f s)",
                    std::chrono::duration<double>(Clock::now() - since).count());
            replay_drain_frame_semaphore(ctx);
            if (u.select_latch.load()) hook_replay_exit(REPLAY_END_SELECT, true);
        }
    }
    return real_wait(ctx);
}

HookReplayStatus hook_replay_status() {
    // Works on one copy of the word, so the fields all come from the same refresh.
    uint64_t w = g_ctl.status_word;
    return {static_cast<uint32_t>(w),
            (w & REPLAY_BIT_ACTIVE) ? 1 : 0,
            (w & REPLAY_BIT_IDLE) ? 1 : 0,
            (w & REPLAY_BIT_PAUSED) ? 1 : 0,
            static_cast<uint32_t>((w >> 32) & 0xFF),
            static_cast<uint32_t>((w >> 40) & 0xFF),
            (w & REPLAY_BIT_LIVE) ? 1 : 0};
}

int hook_replay_wait_tick() {
    hook_replay_command_poll();
    select_held_check();
    return 0;
}
