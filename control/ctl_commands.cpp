/*
 * Carries out the commands taken from the control channel and reports the driver's state back
 * through it. Each frame first settles a session that ended by itself, then retries a state write
 * that is due, then takes at most one command. The handlers work by changing fight_driver and,
 * where needed, ending the session or leaving the match. The reported word is worked out from the
 * driver's fields at the moment of the report, so those fields must be set first.
 */
#include "control/ctl_commands.h"

#include <cstring>

#include "control/ctl_channel.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/driver_state.h"
#include "control/sessions.h"
#include "src/core/process/exit_writers.h"
#include "src/platform/control_slots.h"
#include "src/platform/session_glue.h"
#include "src/platform/unlocks.h"

void (*fight_exit_process)(int code) = exit_flushed;

namespace {

void note_command(uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.command_time = fight_now_ms();
    d.command_frame = frame;
}

void command_practice(uint32_t frame) {
    FightDriverState& d = fight_driver;
    fight_log("QV_QUEUEPLAY: offline Practice requested");
    // Offline practice is already running, so nothing is ended and the state is only reported.
    if (d.state == FS_PRACTICE && !d.session_active) return fight_report_state(frame);
    // Practice and fight requests cancel each other, so these handlers leave at most one waiting.
    d.fight_pending = false;
    d.practice_requested = true;
    note_command(frame);
    d.error_text.clear();
    fight_spec.match.clear();
    if (d.session_active)
        fight_session_end(frame, "Practice");
    else
        fight_leave_match(frame);
    fight_report_state(frame);
}

void command_fight(const ControlCommand& c, uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.practice_requested = false;
    // A copy, because the caller's command is a local of the frame step and is gone when that
    // returns.
    fight_pending_command = c;
    d.fight_pending = true;
    note_command(frame);
    d.error_text.clear();
    bool result_shown = d.state == FS_OVER || d.state == FS_NEUTRAL;
    // The session stays only if a result is showing and the command either asks for a rematch or
    // carries the same five settings. The same command during FS_FIGHT falls through and ends the
    // session.
    if (d.session_active && (c.rematch || ctl_env_key_of(c) == d.session_key) && result_shown) {
        d.rematch_in_place = true;
        return fight_report_state(frame);
    }
    d.rematch_in_place = false;
    const std::string* unlocks = ctl_last_env(c, "QV_NET_UNLOCKS");
    // Passes 0 when the setting is absent, so an "open" from an earlier command does not carry
    // over to a new opponent.
    bool changed = game_set_session_boss_unlock(unlocks && ctl_equal_nocase(*unlocks, "open") ? 1 : 0) != 0;
    // Without a session, the match is left unless the driver is already at FS_NEUTRAL with
    // fresh_select set and the unlock setting did not change.
    if (d.session_active)
        fight_session_end(frame, "a new opponent");
    else if (d.state != FS_NEUTRAL || !d.fresh_select || changed)
        fight_leave_match(frame);
    fight_report_state(frame);
}

void command_idle(uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.fight_pending = d.practice_requested = false;
    d.error_text.clear();
    if (d.session_active) {
        hook_session_end("idle");
        // Both flags must be down before the report, because the default case of
        // fight_reported_state would otherwise still answer "result".
        d.session_active = false;
        d.result_available = false;
        fight_log("frame %u: session %u ended (%s)%s", frame, d.session_number, "idle", "");
    }
    fight_leave_match(frame);
    fight_report_state(frame);
}

void command_quit(uint32_t frame) {
    FightDriverState& d = fight_driver;
    fight_log("frame %u: quit", frame);
    hook_session_end("quit");
    // Written before the exit call, which normally does not return. The word is given directly, as
    // fight_reported_state has no "quit".
    ctl_write_state("quit", frame, fight_spec.match, nullptr, d.session_number);
    fight_exit_process(0);
}

} // namespace

void fight_control_frame(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // Handled and reported before a command is polled, since a handler may clear error_text and
    // the reason would then never reach state.json.
    if (const char* reason = hook_take_end_reason()) {
        d.session_active = false;
        d.result_available = false;
        d.error_text = reason;
        fight_log("frame %u: session %u ended (%s)%s", frame, d.session_number, reason, " by itself");
        fight_leave_match(frame);
        fight_report_state(frame);
    }
    // These states poll every 6 frames, the others every 30, so a command written in mid-fight can
    // wait up to 30 frames.
    bool short_poll = d.state == FS_TITLE || d.state == FS_OVER || d.state == FS_NEUTRAL || d.state == FS_RESET;
    uint32_t interval = short_poll ? CTL_POLL_SHORT : CTL_POLL_LONG;
    // Has to come before the poll, which sets last_poll_frame to this frame and would make the
    // test fail.
    if (frame - ctl_channel.last_poll_frame >= interval) ctl_retry_state();
    ControlCommand c;
    if (!ctl_poll_command(&c, frame, interval)) return;
    if (c.cmd == "practice") return command_practice(frame);
    if (c.cmd == "fight") return command_fight(c, frame);
    if (c.cmd == "idle") return command_idle(frame);
    if (c.cmd == "quit") return command_quit(frame);
    fight_log("control command %u: '%s' unknown, ignored", c.seq, c.cmd.c_str());
}

const char* fight_reported_state() {
    const FightDriverState& d = fight_driver;
    switch (d.state) {
    case FS_BOOT:
        return "boot";
    case FS_TITLE:
    case FS_RESET:
    case FS_LEAVE:
        // A waiting fight outranks an old error, so the error shows only when no fight is pending.
        return d.fight_pending ? "connecting" : !d.error_text.empty() ? "error" : "idle";
    case FS_SELECT:
    case FS_STAGE:
    case FS_PICK:
    case FS_PICK_WAIT:
        return "connecting";
    case FS_LOADING:
    case FS_PRACTICE_LOADING:
        return "loading";
    case FS_PRACTICE:
        return "practice";
    case FS_FIGHT:
        return "fight";
    case FS_OVER:
        return "result";
    // FS_NEUTRAL ends up here: an error comes first, then "result" while the session that produced
    // it is still active, otherwise "idle".
    default:
        if (!d.error_text.empty()) return "error";
        return d.result_available && d.session_active ? "result" : "idle";
    }
}

void fight_report_state(uint32_t frame) {
    if (!df_unit.persistent) return;
    const FightDriverState& d = fight_driver;
    ctl_write_state(fight_reported_state(), frame, fight_spec.match, d.error_text.empty() ? nullptr : d.error_text.c_str(),
                    d.session_number);
}

void fight_report_window_closed_now() {
    if (!df_unit.persistent) return;
    // The caller gives no frame, so 0 is written. The error is part of the state key, so this goes
    // out even after a "quit" without an error.
    ctl_write_state("quit", 0, fight_spec.match, "window_closed", fight_driver.session_number);
}
