/*
 * Takes the game through matches as a state machine: title, character select, stage, loading,
 * fight and over, then on to the next select or to a neutral wait. fight_driver_frame first ages
 * the pad presses, then runs the step of the current state, and steps move on through
 * fight_set_state, which restarts the frame and time counts that the waits are measured from. The
 * steps read the game's memory and act on it by held pads, pokes and guest calls. fight_driver
 * holds the progress and fight_spec the match to play. In a netplay session the steps also wait
 * for agreed rules and a confirmed match end, so that both sides move together.
 */
#include "control/driver.h"
#include "control/training_overlay.h"

#include <cinttypes>

#include "control/boot_state.h"
#include "control/ctl_channel.h"
#include "control/ctl_commands.h"
#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/fight_files.h"
#include "control/game_probes.h"
#include "control/hud_identity.h"
#include "control/select_drive.h"
#include "control/select_tables.h"
#include "control/sessions.h"
#include "control/stuck.h"
#include "netplay/match_setup.h"
#include "replay/verdicts.h"
#include "src/core/pending.h"
#include "src/platform/control_slots.h"
#include "src/platform/costumes.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/session_glue.h"

FightDriverState fight_driver;
FightSpec fight_spec;

namespace {

constexpr uint32_t kEndDraw = 3;

uint8_t byte_at(uint32_t a) {
    return vm_base[a];
}

// The difference is unsigned: a `from` later than `frame` gives a huge count, not a negative one.
uint32_t since(uint32_t frame, uint32_t from) {
    return frame - from;
}

void enter(uint32_t state, const char* name, uint32_t frame) {
    fight_set_state(state, name, frame);
}

// The stage word takes the fight line's stage (0 or more).
void write_stage() {
    // A negative stage leaves the game's own choice alone. The stage and loading steps call this
    // again and again, so a value the game changes in between is put back.
    if (fight_spec.stage >= 0 && game_peek32(df_addrs.stage) != static_cast<uint32_t>(fight_spec.stage))
        game_poke32(df_addrs.stage, static_cast<uint32_t>(fight_spec.stage));
}

void step_boot(uint32_t frame) {
    if (fight_mode() == MODE_TITLE) {
        fight_driver.title_frame = frame;
        enter(FS_TITLE, "title", frame);
    }
}

// Either a busy reader or a non-empty head counts as loading.
bool reader_loading() {
    ReaderStatus r = fight_reader_probe();
    return r.busy != 0 || r.head != 0;
}

void step_title(uint32_t frame) {
    FightDriverState& d = fight_driver;
    if (fight_mode() != MODE_TITLE || fight_next() != MODE_NO_CHANGE) {
        // A frame outside the title, or one with a mode change already requested, restarts the
        // settling count, so only an unbroken stay in the title counts.
        d.title_frame = frame;
        return;
    }
    uint32_t settle = since(frame, d.title_frame);
    // A pending restore makes the title count as settled from fresh_at on. That way the restore
    // further down also waits for the autosave and the loads.
    bool settled = settle >= DF_TITLE_SETTLE_FRAMES || (d.restore_pending && settle >= df_config.fresh_at);
    uint64_t now = fight_now_ms();
    // This wait has no time limit, unlike the one for the loads. It is logged at its start and
    // then once every DF_AUTOSAVE_NOTE_MS, with the seconds counted from entering the title state.
    if (settled && fight_autosave_running()) {
        if (!d.autosave_noted) {
            d.autosave_noted = true;
            d.autosave_note_time = now;
            fight_log("frame %u: waiting for the title's autosave before start VS", frame);
        } else if (now - d.autosave_note_time >= DF_AUTOSAVE_NOTE_MS) {
            d.autosave_note_time = now;
            fight_log("frame %u: the title's autosave is still running (%.0f s) -- start VS waits for it",
                      frame, static_cast<double>(now - d.state_time) / 1000.0);
        }
        return;
    }
    // The limit runs from entering the title state, not from the first sight of a load. Once it
    // has passed, the start goes ahead even if the reader is still busy.
    if (df_config.reader_guard && settled && reader_loading() && now - d.state_time <= DF_TITLE_LOADS_MS) {
        if (!d.loads_noted) {
            d.loads_noted = true;
            fight_log("frame %u: waiting for the title's loads before start VS (%s)", frame,
                      fight_reader_status().c_str());
        }
        return;
    }
    if (d.loads_noted) {
        d.loads_noted = false;
        fight_log("frame %u: %s (%s)", frame,
                  reader_loading() ? "the title still loads after 10 s: going on"
                                   : "the title's loads are done",
                  fight_reader_status().c_str());
    }
    // The flag is cleared with the call, so a restore runs once for each request, and it comes
    // before start-game while the title is still up.
    if (d.restore_pending && settle >= df_config.fresh_at) {
        d.restore_pending = false;
        fight_boot_state_restore(frame);
    }
    if (settle < DF_TITLE_SETTLE_FRAMES) return;
    if (d.autosave_noted) {
        d.autosave_noted = false;
        fight_log("frame %u: the autosave is done", frame);
    }
    // Comes after a restore and just before start-game, while the title is at rest with no
    // autosave running.
    fight_boot_state_keep(frame);
    bool practice = d.practice_requested;
    fight_log("frame %u: start %s from the settled title", frame, practice ? "Practice" : "VS battle");
    if (practice)
        fight_guest_call(df_addrs.start_game, 10, 1, 0);
    else
        fight_guest_call(df_addrs.start_game, 4, 3, 0);
    d.fresh_select = true;
    d.fight_mode_seen = false;
    // A persistent process leaves the next state to fight_after_reset and does not read the fight
    // file here.
    if (df_unit.persistent) return fight_after_reset(frame);
    // A fight that is already valid is used as it is. The file is asked only when there is none.
    if (fight_spec.valid || fight_next_from_file(&fight_spec))
        fight_select_start(frame);
    else
        enter(FS_NEUTRAL, "neutral", frame);
}

void step_select(uint32_t frame) {
    FightDriverState& d = fight_driver;
    uint32_t phase = fight_phase();
    // The records are acted on only in the select mode with its phase above 2. Until then this
    // step just logs at intervals, leaving out the entry frame, where the remainder would be 0 as
    // well.
    if (fight_mode() != MODE_SELECT || phase <= 2) {
        if (since(frame, d.state_frame) % DF_SELECT_WAIT_LOG == 0 && frame != d.state_frame)
            fight_log(
                "frame %u: waiting for the select screen (mode %u, select state %u, records %02X/%02X; %s)",
                frame, static_cast<uint32_t>(fight_mode()), phase, fight_record_state(0),
                fight_record_state(1), fight_reader_status().c_str());
        return;
    }
    if (df_config.trace && since(frame, d.state_frame) % DF_SELECT_WAIT_LOG == 0)
        fight_log("frame %u: select: P1 cell %u state %02X, P2 cell %u state %02X", frame,
                  fight_record_cell(0), fight_record_state(0), fight_record_cell(1), fight_record_state(1));
    bool done[2] = {false, false};
    int32_t chars[2] = {fight_spec.p1, fight_spec.p2};
    int32_t colours[2] = {fight_spec.c1, fight_spec.c2};
    for (int p = 0; p < 2; p++) {
        uint8_t s = fight_record_state(p);
        if (s == DF_RECORD_DONE || s == DF_RECORD_DONE_LATE) {
            done[p] = true;
            continue;
        }
        if (s != DF_RECORD_CHOOSING && s != DF_RECORD_COSTUME) continue;
        // A press under way has to finish before the next one. The opponent's record is only
        // watched, since its presses come from the other side.
        if (d.press[p].active || !fight_player_is_local(p)) continue;
        if (s == DF_RECORD_COSTUME) {
            // Colour 2 is confirmed with triangle, any other value with cross.
            fight_press(p, colours[p] == 2 ? DF_BUTTON_TRIANGLE : DF_BUTTON_CROSS, frame);
            continue;
        }
        int32_t cell = select_cell_of_character(chars[p], fight_boss_unlocked());
        if (cell < 0) {
            d.no_cell[p]++;
            // The count goes up on each frame without a cell, but only the first one is logged.
            if (d.no_cell[p] == 1) fight_log("player %d: no cell for character %d", p + 1, chars[p]);
            continue;
        }
        // When both want the same character, P2 walks to the cell but holds back its confirm until
        // P1's record has settled.
        if (p == 1 && chars[0] == chars[1] && fight_record_state(0) < DF_RECORD_SETTLED) {
            fight_walk_cursor(p, cell, frame);
            continue;
        }
        if (fight_walk_cursor(p, cell, frame)) fight_press(p, fight_confirm_mask(p), frame);
    }
    // Both records must be done, the opponent's included, before the stage step may begin.
    if (!done[0] || !done[1]) return;
    int32_t buttons[2] = {fight_spec.b1, fight_spec.b2};
    fight_log("frame %u: select done: P1 %s with %s (model 0x%X), P2 %s with %s (model 0x%X)", frame,
              fight_character_name(chars[0]), select_button_name(buttons[0]), fight_record_model(0),
              fight_character_name(chars[1]), select_button_name(buttons[1]), fight_record_model(1));
    enter(FS_STAGE, "stage", frame);
}

void step_stage(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // The fight may have begun on the opponent's press before this side heard its acknowledgement:
    // both sides still enter it at the same frame of the game.
    if (fight_mode() == MODE_FIGHT) {
        // Clearing loading_entered makes step_loading do its one-time writes again for this fight.
        if (!fight_rules_agreed()) return;
        d.loading_entered = false;
        enter(FS_LOADING, "loading", frame);
        return;
    }
    if (!fight_rules_confirmed()) return;
    write_stage();
    if (fight_phase() > DF_STAGE_PHASE) return;
    int32_t c = fight_costume_mode();
    if (game_costume_table_ready(c)) {
        // With stage_wait 30 the first cross is due at frame 30 of this state and then every
        // DF_STAGE_PRESS_EVERY frames. Testing `>=` first keeps the unsigned subtraction from
        // wrapping. If either press slot is busy on a due frame, the press moves to the next one.
        uint32_t s = since(frame, d.state_frame);
        if (s >= df_config.stage_wait && (s - df_config.stage_wait) % DF_STAGE_PRESS_EVERY == 0 &&
            !d.press[0].active && !d.press[1].active)
            for (int p = 0; p < 2; p++)
                if (fight_player_is_local(p)) fight_press(p, DF_BUTTON_CROSS, frame);
    } else {
        // Sent again on each frame until the tables are ready, and no cross is pressed before
        // that.
        game_costume_table_send(frame, c);
        if (since(frame, d.state_frame) % DF_COSTUME_WAIT_LOG == 0)
            fight_log("frame %u: waiting for the costume tables (the opponent's here, and this one there)",
                      frame);
    }
}

void fight_start(uint32_t frame) {
    FightDriverState& d = fight_driver;
    const FightSpec& s = fight_spec;
    d.loading_entered = false;
    // Turning the hold off hands the port back, which is not the same as a hold with no buttons:
    // that one keeps the pad neutral.
    fight_set_held_pad(0, false, 0);
    fight_set_held_pad(1, false, 0);
    d.intro_hold = false;
    fight_log_fighters(frame);
    d.previous_character[0] = s.p1;
    d.previous_character[1] = s.p2;
    d.previous_button[0] = s.b1;
    d.previous_button[1] = s.b2;
    // The rules checks ask about session_fights + 1, so they must be done before this line. For
    // the first fight they ask about number 1, and from here on the count itself is 1.
    d.session_fights++;
    d.match_counter++;
    d.fight_started = d.end_on_prediction = d.decided = false;
    d.fight_start_frame = frame;
    // A copy, because fight_spec may be filled with the next match while this one runs.
    // fight_df_rules_word answers from the copy.
    d.rules_in_progress = s.rules;
    std::string id = s.match.empty() ? "" : " id " + s.match;
    fight_log("frame %u: FIGHT START match %u%s: %s vs %s, stage %d (field 0x%X), rounds %u, game type %u%s",
              frame, d.match_counter, id.c_str(), fight_character_name(s.p1), fight_character_name(s.p2),
              s.stage, game_peek32(df_addrs.stage), byte_at(df_addrs.rounds_to_win),
              game_peek32(df_addrs.game_type), fight_rules_text().c_str());
    game_costumes_apply(frame, fight_costume_mode(), static_cast<int32_t>(d.match_counter));
    const int32_t picks[2] = {s.p1, s.p2}, buttons[2] = {s.b1, s.b2}, models[2] = {d.model[0], d.model[1]};
    static_assert(sizeof(CostumeData::p1) == REPLAY_COSTUME_BYTES, "a replay keeps the whole block");
    const CostumeData* worn = game_costume_data();
    rp::replay_note_fight_start(d.match_counter, picks, buttons, models, s.stage, s.rounds,
                                static_cast<uint32_t>(s.pick), s.name1.c_str(), s.name2.c_str(),
                                worn ? worn->p1 : nullptr, fight_rules_word_of(s.rules));
    // Comes after the counters, costumes and replay note are set, because lockstep frame 0 is the
    // very next frame.
    if (fight_netplay_session()) {
        qv_netplay_start();
        fight_log("frame %u: qv_netplay_start() called (lockstep frame 0 is the next frame)", frame);
    }
    enter(FS_FIGHT, "fight", frame);
}

void step_loading(uint32_t frame) {
    FightDriverState& d = fight_driver;
    const FightSpec& s = fight_spec;
    // The writes in this block happen once for each loading. Rounds is a single byte in the game,
    // while the two life values are 32-bit words.
    if (!d.loading_entered) {
        d.loading_entered = true;
        fight_random_stage(true);
        vm_base[df_addrs.rounds_to_win] = static_cast<uint8_t>(s.rounds);
        game_poke32(df_addrs.life[0], static_cast<uint32_t>(s.rules.life1));
        game_poke32(df_addrs.life[1], static_cast<uint32_t>(s.rules.life2));
        if (fight_netplay_session() && !s.match.empty()) hook_next_match(s.match.c_str());
        hud_write_identity(s, frame);
    }
    write_stage();
    // The wait ends when the phase passes DF_LOADING_PHASE or after DF_LOADING_MIN_FRAMES,
    // whichever is first. Leaving the fight mode ends it too, and step_fight then goes to the over
    // state.
    if (fight_mode() == MODE_FIGHT && fight_phase() <= DF_LOADING_PHASE &&
        since(frame, d.state_frame) < DF_LOADING_MIN_FRAMES)
        return;
    if (fight_rules_agreed()) fight_start(frame);
}

void step_fight(uint32_t frame, int32_t mode) {
    FightDriverState& d = fight_driver;
    if (mode != MODE_FIGHT) {
        fight_log("frame %u: left the game mode (mode %u) without a result", frame,
                  static_cast<uint32_t>(mode));
        fight_hold_neutral(frame, "left the fight");
        enter(FS_OVER, "over", frame);
        return;
    }
    uint32_t phase = fight_phase();
    if (phase > 10) game_costume_check(frame);
    // Under lockstep both pads are held neutral until phase 13 and then released. intro_hold
    // limits this to the frames of change, and a decided match is left out so that its neutral
    // hold is not undone.
    if (!d.decided && fight_netplay_session() && hook_netplay_owns_pads()) {
        bool intro = phase < 13;
        if (intro != d.intro_hold) {
            d.intro_hold = intro;
            fight_set_held_pad(0, intro, 0);
            fight_set_held_pad(1, intro, 0);
        }
    }
    bool over = false;
    uint8_t end = byte_at(df_addrs.match_end);
    if (end == 0) {
        // An end byte counts only after it has been seen as 0 in this fight, so a value left from
        // the previous match is not taken for this one's result.
        d.fight_started = true;
    } else if (d.fight_started) {
        // Under rollback the end may rest on guessed input and vanish again. A netplay session
        // therefore waits for the confirmation, and end_on_prediction keeps the waiting line to
        // one.
        if (!fight_netplay_session() || hook_match_end_confirmed()) {
            if (d.end_on_prediction) {
                d.end_on_prediction = false;
                fight_log("frame %u: the match end is confirmed", frame);
            }
            if (!d.decided) fight_hold_neutral(frame, "the match is decided");
            over = true;
        } else if (!d.end_on_prediction) {
            d.end_on_prediction = true;
            fight_log("frame %u: the match end rests on predicted input -- acted on once confirmed", frame);
        }
    }
    fight_skip_presses(frame);
    // The result only counts once the match is over: its bytes are read then.
    if (!over || d.result_taken) return;
    RoundResult r = fight_round_result(byte_at(df_addrs.rounds_won[0]), byte_at(df_addrs.rounds_won[1]), end,
                                       byte_at(df_addrs.fallback_winner), byte_at(df_addrs.rounds_to_win));
    // 0 to 0 means the bytes do not tell a result yet. result_taken is still false, so the next
    // frame reads them again.
    if (r.score1 == 0 && r.score2 == 0) return;
    d.result_taken = true;
    int32_t winner = r.score1 > r.score2 ? 0 : r.score1 < r.score2 ? 1 : FIGHT_WINNER_DRAW;
    d.last_winner = winner;
    d.last_score[0] = r.score1;
    d.last_score[1] = r.score2;
    d.result_available = true;
    fight_log("frame %u: MATCH OVER match %u after %u frames: P1 %u - P2 %u, winner %s", frame,
              d.match_counter, since(frame, d.fight_start_frame), r.score1, r.score2,
              winner == 0   ? "P1"
              : winner == 1 ? "P2"
                            : "none");
    fight_result_write(winner, static_cast<int32_t>(r.score1), static_cast<int32_t>(r.score2));
    enter(FS_OVER, "over", frame);
}

void step_over(uint32_t frame) {
    FightDriverState& d = fight_driver;
    // The end byte back at 0 in the fight phase means the match goes on. Presses, holds and result
    // flags are undone, while the match counters stay, as it is still the same fight.
    if (fight_mode() == MODE_FIGHT && d.fight_started && byte_at(df_addrs.match_end) == 0 &&
        fight_phase() == DF_PHASE_FIGHT) {
        fight_log("frame %u: the match end of frame %u was taken back by a rollback -- the fight goes on",
                  frame, d.state_frame);
        fight_press_stop_all();
        fight_set_held_pad(0, false, 0);
        fight_set_held_pad(1, false, 0);
        d.decided = d.result_taken = d.result_available = d.intro_hold = false;
        enter(FS_FIGHT, "fight", frame);
        return;
    }
    fight_skip_presses(frame);
    bool ready = fight_select_ready();
    // With picks in the game's own select screen, lockstep has to give up the pads first. The
    // request goes out once, and this step returns here until hook_netplay_owns_pads turns false.
    // A persistent process with a pending fight that is not an in-place rematch goes past this
    // wait.
    if (fight_spec.pick > 0 && ready && fight_netplay_session() && hook_netplay_owns_pads() &&
        (!df_unit.persistent || !d.fight_pending || d.rematch_in_place)) {
        if (!d.lockstep_pause_requested) {
            d.lockstep_pause_requested = true;
            hook_request_pause();
            fight_log("frame %u: lockstep pause requested (in-game select next)", frame);
        }
        return;
    }
    if (ready) {
        d.lockstep_pause_requested = false;
        if (df_unit.persistent) {
            if (d.fight_pending && d.rematch_in_place) {
                fight_rematch(frame);
            } else {
                // The neutral state is entered first, and a pending fight then leaves the match
                // from there.
                enter(FS_NEUTRAL, "neutral", frame);
                if (d.fight_pending) fight_leave_match(frame);
            }
            return;
        }
        // Cleared so that the finished fight is not played again when the file has no next one.
        fight_spec.valid = false;
        if (fight_next_from_file(&fight_spec))
            fight_select_start(frame);
        else
            enter(FS_NEUTRAL, "neutral", frame);
        return;
    }
    int32_t mode = fight_mode();
    if (mode != MODE_FIGHT && mode != MODE_SELECT && since(frame, d.state_frame) % DF_OVER_WAIT_LOG == 0 &&
        frame != d.state_frame)
        fight_log("frame %u: waiting in mode %u for character select", frame, static_cast<uint32_t>(mode));
}

void step_pick_wait(uint32_t frame) {
    FightDriverState& d = fight_driver;
    if (fight_peer_pick(frame)) {
        hud_restore_names();
        // The missing-cell counts start again, so the new characters get their own log line if
        // they have no cell.
        d.no_cell[0] = d.no_cell[1] = 0;
        enter(FS_SELECT, "select", frame);
        return;
    }
    // Written again on each waiting frame. The picker must be 0 or 1: picker 0 puts the text on
    // index 1.
    hud_set_name(1 - fight_pick.picker, "PICKING...");
}

} // namespace

// The two select records lie DF_SELECT_RECORD bytes apart, and `player` must be 0 or 1, as nothing
// checks it here.
uint8_t fight_record_state(int player) {
    return vm_base[df_addrs.select + static_cast<uint32_t>(player) * DF_SELECT_RECORD + DF_SELECT_STATE];
}
uint32_t fight_record_cell(int player) {
    return game_peek32(df_addrs.select + static_cast<uint32_t>(player) * DF_SELECT_RECORD + DF_SELECT_CELL);
}
uint32_t fight_record_model(int player) {
    return game_peek32(df_addrs.select + static_cast<uint32_t>(player) * DF_SELECT_RECORD + DF_SELECT_MODEL);
}
uint32_t fight_phase() {
    return game_peek32(df_addrs.phase);
}
int32_t fight_mode() {
    return fight_mode_manager_mode();
}
int32_t fight_next() {
    return fight_mode_manager_next();
}

// A process that is not persistent counts as one session for its whole run. A persistent one is in
// a session only while session_active is set.
bool fight_netplay_session() {
    return df_unit.netplay_driven && (!df_unit.persistent || fight_driver.session_active);
}

// Gives 2 for a replay, 1 for a netplay session and 0 for local play. The replay test comes first
// and wins over the netplay flag.
int32_t fight_costume_mode() {
    if (df_unit.replay) return 2;
    if (!df_unit.netplay_driven) return 0;
    if (!df_unit.persistent) return 1;
    return fight_driver.session_active ? 1 : 0;
}

void fight_set_state(uint32_t state, const char* name, uint32_t frame) {
    FightDriverState& d = fight_driver;
    // The names are put back only on leaving the pick states as a pair: going from FS_PICK to
    // FS_PICK_WAIT keeps what is shown.
    if ((d.state == FS_PICK || d.state == FS_PICK_WAIT) && state != FS_PICK && state != FS_PICK_WAIT)
        hud_restore_names();
    d.state = state;
    d.state_frame = frame;
    d.state_time = fight_now_ms();
    d.mode_request_sent = false;
    fight_status_set(name, frame);
}

// Believes the counts only if they are within the rounds to win, not both 0, and in line with the
// end code `k`. With 2 rounds and k 1, counts 2-1 are returned as they are, while 1-2 contradict
// the code and become 2-0. The last field tells counted results from derived ones. An unknown code
// with a fallback above 1 accepts any usable counts, else gives 0-0.
RoundResult fight_round_result(uint32_t won1, uint32_t won2, uint32_t k, uint32_t fallback, uint32_t rounds) {
    // A rounds byte of 0 is read as 1, so that a derived winner still gets a score above 0.
    uint32_t r = rounds == 0 ? 1 : rounds;
    constexpr int32_t kAny = 2;
    int32_t expected = k == 1          ? 0
                       : k == 2        ? 1
                       : k == kEndDraw ? -1
                                       : (fallback <= 1 ? static_cast<int32_t>(fallback) : kAny);
    int32_t by_counts = won1 > won2 ? 0 : won1 < won2 ? 1 : -1;
    if (won1 <= r && won2 <= r && (won1 != 0 || won2 != 0) && (expected == kAny || expected == by_counts))
        return {won1, won2, true};
    if (expected == -1) return {r, r, false};
    if (expected == 0) return {r, 0, false};
    if (expected == 1) return {0, r, false};
    return {0, 0, false};
}

bool fight_player_is_local(int player) {
    // Without netplay, or while lockstep does not own the pads, this side plays both players.
    if (!df_unit.netplay_driven || !hook_netplay_owns_pads()) return true;
    return static_cast<uint32_t>(player) == hook_local_player();
}

bool fight_rules_confirmed() {
    if (!fight_netplay_session()) return true;
    // The number is that of the coming fight, since fight_start raises session_fights only once
    // the fight begins. Outside a session there is nobody to ask and the answer is true.
    return net_confirm_match_rules(fight_driver.session_fights + 1, fight_rules_word_of(fight_spec.rules));
}

bool fight_rules_agreed() {
    if (!fight_netplay_session()) return true;
    return net_match_rules_agreed(fight_driver.session_fights + 1, fight_rules_word_of(fight_spec.rules));
}

void fight_driver_frame(uint32_t frame) {
    if (!df_unit.armed) return;
    FightDriverState& d = fight_driver;
    for (int p = 0; p < 2; p++) {
        PressSlot& s = d.press[p];
        if (!s.active) continue;
        // From release_frame the pad is held with no buttons, and from free_frame the slot can be
        // used again. With 104 and 108 the pad is neutral from 104 and a new press may start at
        // 108, so the game sees the button come up in between.
        if (frame >= s.release_frame) fight_set_held_pad(p, true, 0);
        if (frame >= s.free_frame) s.active = false;
    }
    // The steps need the mode manager. Before its address is known only the presses and the covers
    // run.
    if (fight_mode_manager_address() != 0) {
        int32_t mode = fight_mode();
        if (mode == MODE_FIGHT) d.fight_mode_seen = true;
        if (df_unit.persistent) {
            // Runs before the switch, so a state changed by a command is stepped in the same
            // frame.
            fight_control_frame(frame);
            fight_stuck_check(frame);
        }
        switch (d.state) {
        case FS_BOOT:
            step_boot(frame);
            break;
        case FS_TITLE:
            step_title(frame);
            break;
        case FS_SELECT:
            step_select(frame);
            break;
        case FS_STAGE:
            step_stage(frame);
            break;
        case FS_LOADING:
            step_loading(frame);
            break;
        case FS_FIGHT:
            step_fight(frame, mode);
            break;
        case FS_OVER:
            step_over(frame);
            break;
        case FS_NEUTRAL:
            fight_step_neutral(frame);
            break;
        case FS_RESET:
            fight_step_reset(frame);
            break;
        case FS_LEAVE:
            fight_step_leave(frame);
            break;
        case FS_PICK:
            fight_pick_frame(frame);
            break;
        case FS_PICK_WAIT:
            step_pick_wait(frame);
            break;
        case FS_PRACTICE_LOADING:
            fight_step_practice_loading(frame);
            break;
        // FS_PRACTICE has no step of its own and ends up here.
        default:
            break;
        }
    }
    // The covers are updated after the step, so they go by the state this frame ended in.
    fight_boot_cover_update();
    training_cover_frame();
}

bool fight_df_state_is_fight() {
    return fight_driver.state == FS_FIGHT;
}
bool fight_df_practice_active() {
    // A session or a pending fight makes this false even while the state is still FS_PRACTICE.
    const FightDriverState& d = fight_driver;
    return d.state == FS_PRACTICE && df_unit.persistent && !d.session_active && !d.fight_pending;
}
uint32_t fight_df_match_index() {
    return fight_driver.session_fights;
}
uint32_t fight_df_rules_word() {
    return fight_rules_word_of(fight_driver.rules_in_progress);
}
void fight_df_player_models(int32_t models[2]) {
    models[0] = fight_driver.model[0];
    models[1] = fight_driver.model[1];
}

void fight_driver_reset() {
    // Whole objects are assigned, so new fields with default values are covered without a change
    // here. df_unit and df_config are not touched.
    fight_driver = FightDriverState{};
    fight_spec = FightSpec{};
    fight_pick = PickState{};
    hud_reset();
    ctl_reset();
    fight_boot_state = BootState{};
    fight_stuck = StuckState{};
}
