/*
 * Moves the driver between fights by changing the state in fight_driver. A waiting command becomes
 * a new session or a rematch once the select screen is ready. Ending a session or asking for
 * practice goes through leave (fight back to select) and reset (select screen restarted, or a trip
 * to the title), and fight_after_reset then picks what follows. The step functions take the
 * current frame and wait by returning, so progress is kept in driver flags such as
 * mode_request_sent, restarted and fresh_select. The boot cover is worked out from the same state.
 */
#include "control/sessions.h"

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/fight_files.h"
#include "control/select_drive.h"
#include "netplay/session.h"
#include "src/platform/control_slots.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/session_glue.h"

ControlCommand fight_pending_command;

namespace {

constexpr uint32_t kModeObject = 108, kRequestParameter = 100;
constexpr uint32_t kRestartPhase = 2;

void enter(uint32_t state, const char* name, uint32_t frame) {
    fight_set_state(state, name, frame);
}

// Reads as 0 while the mode manager has no address, so callers must treat 0 as no value.
uint32_t manager_word(uint32_t offset) {
    uint32_t m = fight_mode_manager_address();
    return m ? game_peek32(m + offset) : 0;
}

} // namespace

void ctl_apply_env() {
    // Clearing first keeps settings of the previous command from leaking into this one. Both
    // session start and rematch call this before they build the fight spec.
    net_env_overrides_clear();
    for (const auto& [name, value] : fight_pending_command.env)
        net_env_override_set(name.c_str(), value.c_str());
}

void fight_session_start(uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.fight_pending = false;
    // The overrides must be in place before the session key is taken and the session is set up.
    ctl_apply_env();
    d.session_key = ctl_env_key();
    d.session_active = hook_session_setup();
    d.session_number++;
    d.session_fights = 0;
    // A new session forgets the earlier picks, while fight_rematch leaves these, the session
    // number and the key alone.
    d.previous_character[0] = d.previous_character[1] = -1;
    d.previous_button[0] = d.previous_button[1] = 0;
    d.lockstep_pause_requested = false;
    d.result_available = false;
    d.error_text.clear();
    if (fight_spec_from_env(fight_pending_command.seq, fight_pending_command.match.c_str(), true)) {
        fight_log("frame %u: session %u: %s, match %s", frame, d.session_number,
                  d.session_active ? "netplay set up, handshake running" : "no netplay (offline fight)",
                  fight_spec.match.c_str());
        fight_select_start(frame);
        return;
    }
    d.error_text = "bad_fight";
    enter(FS_NEUTRAL, "neutral", frame);
}

void fight_rematch(uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.fight_pending = false;
    ctl_apply_env();
    d.error_text.clear();
    if (fight_spec_from_env(fight_pending_command.seq, fight_pending_command.match.c_str(), false)) {
        fight_log("frame %u: rematch in session %u, match %s", frame, d.session_number,
                  fight_spec.match.c_str());
        fight_select_start(frame);
        return;
    }
    enter(FS_NEUTRAL, "neutral", frame);
}

void fight_session_end(uint32_t frame, const char* reason) {
    FightDriverState& d = fight_driver;
    // The session is closed before the route out is chosen, and fight_leave_match then works on a
    // driver with no active session.
    hook_session_end(reason);
    d.session_active = false;
    d.result_available = false;
    fight_log("frame %u: session %u ended (%s)%s", frame, d.session_number, reason, "");
    fight_leave_match(frame);
}

void fight_leave_match(uint32_t frame) {
    FightDriverState& d = fight_driver;
    fight_hold_neutral(frame, "the session ended");
    // Practice and stage states can be current in either mode, so the game's real mode decides
    // between leaving a fight and resetting the select screen.
    bool fight = fight_mode() == MODE_FIGHT;
    switch (d.state) {
    case FS_PRACTICE_LOADING:
    case FS_PRACTICE:
    case FS_STAGE:
        if (fight)
            enter(FS_LEAVE, "leave", frame);
        else
            enter(FS_RESET, "reset", frame);
        break;
    case FS_FIGHT:
    case FS_LOADING:
        enter(FS_LEAVE, "leave", frame);
        break;
    case FS_OVER:
    case FS_NEUTRAL:
        // With reset switched off, a finished or idle driver stays where it is.
        if (df_config.reset) enter(FS_RESET, "reset", frame);
        break;
    case FS_SELECT:
    case FS_PICK:
    case FS_PICK_WAIT:
        enter(FS_RESET, "reset", frame);
        break;
    // States not listed, such as reset, leave and title, are already on their way and must not be
    // entered afresh.
    default:
        break;
    }
}

void fight_enter_practice(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // Clearing practice_requested here marks the request as taken, so a later fight_after_reset
    // does not enter practice again.
    d.practice_requested = d.result_taken = d.result_available = d.fight_started = d.end_on_prediction =
        false;
    d.fresh_select = false;
    fight_hold_neutral(frame, "Practice selection");
    enter(FS_PRACTICE_LOADING, "practice_loading", frame);
}

void fight_after_reset(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // Practice goes before a waiting fight. A rematch in place is not started here: it falls to
    // neutral, where fight_step_neutral starts it once the select screen is ready.
    if (d.practice_requested)
        fight_enter_practice(frame);
    else if (d.fight_pending && !d.rematch_in_place)
        fight_session_start(frame);
    else
        enter(FS_NEUTRAL, "neutral", frame);
}

void fight_select_restart(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // Saved before the guest call, because fight_step_reset compares against it to see that a new
    // mode object was built.
    d.saved_mode_object = manager_word(kModeObject);
    bool practice = d.practice_requested;
    fight_guest_call(df_addrs.start_game, practice ? 10 : 4, practice ? 1 : 3, 0);
    uint32_t m = fight_mode_manager_address();
    // Asking the manager to change from select to select makes it end and rebuild the screen. That
    // request is written only while no other change is queued, so it cannot overwrite one.
    if (m && !df_config.select_restart_inplace && fight_mode() == MODE_SELECT &&
        fight_next() == MODE_NO_CHANGE) {
        game_poke32(m + kRequestParameter, 0);
        game_poke32(m + MODE_MANAGER_NEXT, MODE_SELECT);
        fight_log("frame %u: select screen restart (start VS at the select screen, select mode 0x%08X ended "
                  "and built "
                  "again by the mode manager; no fight since the title)",
                  frame, d.saved_mode_object);
        return;
    }
    fight_log("frame %u: select screen restart in place (func_0004E9DC(4, 3) at the select screen; no fight "
              "since the "
              "title%s)",
              frame,
              df_config.select_restart_inplace ? "; QV_DF_SELECT_RESTART=inplace"
                                               : "; the mode manager is busy");
    // With no rebuild requested there is no old object to compare, so 0 lets any live object pass
    // the check in fight_step_reset.
    d.saved_mode_object = 0;
}

void fight_step_neutral(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // A persistent process takes its work from the pending command; otherwise the next fight is
    // polled from a file every 15 frames.
    if (df_unit.persistent) {
        if (d.practice_requested) {
            fight_leave_match(frame);
        } else if (d.fight_pending && !d.rematch_in_place) {
            // The command stays pending while the screen is reset, and fight_after_reset picks it
            // up at the end.
            if (!d.fresh_select && df_config.reset)
                fight_leave_match(frame);
            else if (fight_select_ready())
                fight_session_start(frame);
        } else if (d.fight_pending && d.rematch_in_place && fight_select_ready()) {
            fight_rematch(frame);
        }
        return;
    }
    if ((frame - d.state_frame) % DF_NEUTRAL_POLL_EVERY != 0) return;
    if (!fight_next_from_file(&fight_spec)) return;
    if (fight_mode() == MODE_SELECT)
        fight_select_start(frame);
    else
        fight_log("frame %u: fight requested but the game is in mode %u", frame,
                  static_cast<uint32_t>(fight_mode()));
}

void fight_step_reset(uint32_t frame) {
    FightDriverState& d = fight_driver;
    int32_t mode = fight_mode(), next = fight_next();
    if (mode != MODE_TITLE) {
        // A fight still running with its result not taken has to be left first; this state handles
        // the select screen and the title.
        if (mode == MODE_FIGHT && next == MODE_NO_CHANGE && !d.result_taken) {
            enter(FS_LEAVE, "leave", frame);
            return;
        }
    } else if (next == MODE_NO_CHANGE) {
        d.title_frame = frame;
        d.restore_pending = fight_boot_state.kept;
        enter(FS_TITLE, "title", frame);
        return;
    }
    fight_skip_presses(frame);
    uint32_t phase = fight_phase();
    if (mode == MODE_SELECT && next == MODE_NO_CHANGE) {
        // After a fight has been seen, this branch stays in use even once the title request is
        // sent, so nothing more is asked until the title appears. Without one, the sent flag leads
        // to the wait for the restart below.
        if (!d.mode_request_sent || d.fight_mode_seen) {
            if (phase == DF_SELECT_PHASE_LIVE && !d.mode_request_sent) {
                if (d.fight_mode_seen) {
                    d.mode_request_sent = true;
                    fight_guest_call(df_addrs.mode_request, MODE_TITLE, 0, 0);
                    fight_log("frame %u: to the title for a fresh select screen (mode request 1)", frame);
                } else if (!d.fresh_select || d.practice_requested) {
                    d.mode_request_sent = true;
                    d.restarted = false;
                    d.request_frame = frame;
                    fight_select_restart(frame);
                } else if (fight_select_ready()) {
                    fight_log("frame %u: the select screen is fresh already (no fight since the title)",
                              frame);
                    fight_after_reset(frame);
                    return;
                }
            }
        } else {
            // An early phase alone could still belong to the old screen, so a changed mode object
            // is required too. An in-place restart keeps to the phase alone.
            if (phase <= kRestartPhase &&
                (df_config.select_restart_inplace || manager_word(kModeObject) != d.saved_mode_object))
                d.restarted = true;
            // Practice has its own test: the screen must be live, the game type must be practice
            // and the first record must be choosing.
            bool practice_ready = phase >= DF_SELECT_PHASE_LIVE &&
                                  game_peek32(df_addrs.game_type) == DF_GAME_TYPE_PRACTICE &&
                                  fight_record_state(0) == DF_RECORD_CHOOSING;
            if (d.restarted && (d.practice_requested ? practice_ready : fight_select_ready())) {
                d.restart_count++;
                fight_log("frame %u: select screen restarted (%u in this game)", frame, d.restart_count);
                d.fresh_select = true;
                fight_after_reset(frame);
                return;
            }
            // Covers a restart that is not seen to begin: requested at frame 1000, it is given up
            // at 1121. fresh_select is not set on this path.
            if (!d.restarted && frame - d.request_frame > DF_RESTART_GIVE_UP) {
                fight_log("frame %u: the select screen did not restart -- taken as it is", frame);
                fight_after_reset(frame);
                return;
            }
        }
    }
    if ((frame - d.state_frame) % DF_RESET_WAIT_LOG == 0 && frame != d.state_frame)
        fight_log("frame %u: reset: waiting in mode %u", frame, static_cast<uint32_t>(mode));
}

void fight_step_leave(uint32_t frame) {
    FightDriverState& d = fight_driver;
    int32_t mode = fight_mode();
    if (mode == MODE_SELECT) {
        enter(FS_RESET, "reset", frame);
        return;
    }
    if (mode == MODE_FIGHT && !d.mode_request_sent) {
        uint32_t phase = fight_phase();
        // The request is held back until the loading phases are past, and the flag then makes it
        // go out once. The mode turning to select is what ends this state.
        if (phase <= df_config.leave_phase) {
            if (frame == d.state_frame)
                fight_log("frame %u: leave: the fight's loading first (phase %u)", frame, phase);
        } else {
            d.mode_request_sent = true;
            fight_guest_call(df_addrs.mode_request, MODE_SELECT, 0, 0);
            fight_log("frame %u: leaving the fight (mode request 6)", frame);
        }
    }
    if ((frame - d.state_frame) % DF_RESET_WAIT_LOG == 0 && frame != d.state_frame)
        fight_log("frame %u: leave: waiting in mode %u", frame, static_cast<uint32_t>(mode));
}

void fight_step_practice_loading(uint32_t frame) {
    FightDriverState& d = fight_driver;
    int32_t mode = fight_mode();
    if (mode == MODE_FIGHT) {
        if (game_peek32(df_addrs.game_type) == DF_GAME_TYPE_PRACTICE && fight_phase() == DF_PHASE_FIGHT) {
            // Queued presses and both held pads are let go before practice begins, so the driver's
            // input does not carry over into play with the local pads.
            fight_press_stop_all();
            fight_set_held_pad(0, false, 0);
            fight_set_held_pad(1, false, 0);
            d.decided = d.fresh_select = false;
            fight_log("frame %u: offline Practice ready: type=10 phase=17 (local pads, no session)", frame);
            enter(FS_PRACTICE, "practice", frame);
        }
        return;
    }
    uint32_t s = frame - d.state_frame;
    // Cross is pressed 30, 60, 90 and so on frames after entry, and skipped while a press is still
    // active or a mode change is queued.
    if (mode == MODE_SELECT && fight_next() == MODE_NO_CHANGE && s >= DF_PRACTICE_PRESS_FROM &&
        (s - DF_PRACTICE_PRESS_FROM) % DF_PRACTICE_PRESS_EVERY == 0 && !d.press[0].active)
        fight_press(0, DF_BUTTON_CROSS, frame);
}

void fight_boot_cover_update() {
    FightDriverState& d = fight_driver;
    if (!df_config.fast_boot) return;
    bool known = fight_mode_manager_address() != 0;
    bool in_fight = known && (d.state == FS_FIGHT || d.state == FS_OVER) && fight_mode() == MODE_FIGHT;
    // The latch lasts for one stay in the fight. While it is set, a phase falling back below
    // DF_PHASE_FIGHT does not bring the cover back.
    if (!in_fight) d.cover_latch = false;
    if (known && fight_next() == MODE_NO_CHANGE) {
        bool pick_shown = (d.state == FS_PICK || d.state == FS_PICK_WAIT) && fight_pick.screen_live &&
                          fight_mode() == MODE_SELECT && fight_phase() == DF_SELECT_PHASE_LIVE;
        if (!in_fight || (!d.cover_latch && fight_phase() < DF_PHASE_FIGHT)) {
            // cover_previous means that the picture was showable on the last frame, so the cover
            // lifts one frame late: the first live pick frame stays covered and the second is
            // shown.
            d.cover = pick_shown ? !d.cover_previous : true;
            d.cover_previous = pick_shown;
        } else {
            d.cover_latch = true;
            d.cover = !d.cover_previous;
            d.cover_previous = true;
        }
    } else {
        // During a mode change the cover goes on and the one-frame delay starts over.
        d.cover_previous = false;
        d.cover = true;
    }
}

bool fight_df_boot_cover() {
    return fight_driver.cover;
}
