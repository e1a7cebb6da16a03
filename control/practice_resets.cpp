// The practice commands and the resets: to the round start or a remembered place, against a wall
// found by probing, with the sides switched or the dummy's back turned, and the facing check after.
#include <cmath>
#include <cstdio>

#include "control/practice_driver.h"
#include "control/practice_guest.h"
#include "control/practice_recorder.h"

namespace {

constexpr const char* kRemembered = "POSITION REMEMBERED: SELECT+3 RESTARTS HERE";
constexpr uint64_t kAfterResetTicks[] = {1, 3, 8, 15, 30, 60, 120, 240};

// Notes a place in reset_places only if it was written, since replace_after_turn later sends the
// fighters back there.
void place_both(const PracticePlace places[2]) {
    PracticeFight& f = practice.fight;
    for (int i = 0; i < 2; i++)
        if (practice_place_fighter(practice.addrs.fighter[i], places[i])) f.reset_places[i] = places[i];
}

bool read_both(PracticePlace out[2]) {
    return practice_read_place(practice.addrs.fighter[0], &out[0]) &&
           practice_read_place(practice.addrs.fighter[1], &out[1]);
}

void schedule_after_placement() {
    PracticeFight& f = practice.fight;
    f.later_tick = practice.tick + PR_LATER_TICKS;
    f.facing_tick = practice.tick + PR_FACING_TICKS;
}

// Moves just one fighter at first, as the other's first place is where it already stands.
// practice_timed_events then drives probe_step until the probe ends.
void start_probe(int kind) {
    PracticeFight& f = practice.fight;
    PracticePlace now[2], out[2];
    // A fighter whose place is not a number stays where it is: no probe from there.
    if (!read_both(now)) {
        practice_log("wall probe: a fighter's place is not a number; nothing moved");
        return;
    }
    practice_wall_probe_start(f.probe, kind, now, out);
    int m = f.probe.moved;
    practice_place_fighter(practice.addrs.fighter[m], out[m]);
    practice_log_places("wall probe from:");
}

void probe_step() {
    PracticeFight& f = practice.fight;
    PracticeWallProbe& p = f.probe;
    PracticePlace now, out[2];
    // An unreadable place is passed on as NaN, which the probe takes for a push and answers by
    // narrowing.
    if (!practice_read_place(practice.addrs.fighter[p.moved], &now)) now = {NAN, NAN, NAN};
    PracticeProbeResult r = practice_wall_probe_step(p, now, out);
    if (r == PPR_RUNNING) {
        for (int i = 0; i < 2; i++)
            practice_place_fighter(practice.addrs.fighter[i], out[i]);
        return;
    }
    place_both(out);
    if (r == PPR_WALL) {
        practice_log_places("wall:");
    } else {
        practice_log_places("no wall there, back to:");
        f.no_wall = true;
        f.message[0] = 0;
        f.message_deadline = practice.tick + PR_MESSAGE_TICKS;
        // Both fighters are back where they started, so the back turn meant for the wall is
        // dropped.
        f.back_turn_pending = false;
    }
    schedule_after_placement();
}

// Runs PR_FACING_TICKS after a placement. A pending back turn is carried out first, by putting the
// player behind the dummy. A fighter that then looks away from the other gets a tap toward it, and
// replace_after_turn is scheduled, because the tap may shift the fighter.
void facing_check() {
    PracticeFight& f = practice.fight;
    PracticePlace now[2];
    if (!read_both(now)) return;
    // After a back turn the dummy is meant to look away, so only the player is checked.
    bool player_only = f.back_turn_pending;
    if (f.back_turn_pending) {
        f.back_turn_pending = false;
        PracticePlace behind = practice_behind(now[0], now[1]);
        if (practice_place_fighter(practice.addrs.fighter[0], behind)) now[0] = behind;
        // The new places become the ones to return to; otherwise replace_after_turn would undo the
        // back turn.
        f.reset_places[0] = now[0];
        f.reset_places[1] = now[1];
        practice_log_places("back turned:");
    }
    if (practice_faces_away(now[0], now[1])) {
        f.player_tap = PR_PLAYER_TAP;
        f.replace_tick = practice.tick + PR_REPLACE_TICKS;
        practice_log("P1 faces away: a tap toward the dummy");
    }
    if (!player_only && practice_faces_away(now[1], now[0])) {
        f.dummy_tap = PR_DUMMY_TAP;
        f.replace_tick = practice.tick + PR_REPLACE_TICKS;
        practice_log("dummy faces away: a tap toward P1");
    }
}

// Puts x and z back but keeps the present heading, so the turn won by the tap stays.
void replace_after_turn() {
    PracticeFight& f = practice.fight;
    for (int i = 0; i < 2; i++) {
        PracticePlace now;
        if (!practice_read_place(practice.addrs.fighter[i], &now)) continue;
        practice_place_fighter(practice.addrs.fighter[i],
                               {f.reset_places[i].x, f.reset_places[i].z, now.heading});
    }
    practice_log_places("after the turn, back to:");
}

void stop_whatever_runs() {
    practice_recorder_stop(practice.recordings);
}

// The same command again stops what it started; another mode stops what runs and begins at word 0
// of the picked slot. Without a slot to pick, the recorder stays at rest.
void play_command(uint8_t mode, const char* what) {
    PracticeRecordings& r = practice.recordings;
    if (r.recorder == mode) {
        practice_recorder_stop(r);
    } else {
        stop_whatever_runs();
        if (practice_pick_slot(r)) {
            r.recorder = mode;
            r.position = 0;
        }
    }
    practice_log("%s slot %d", what, static_cast<int>(r.play_slot + 1));
}

} // namespace

PracticePlace practice_place_of(int fighter) {
    PracticePlace p;
    practice_read_place(practice.addrs.fighter[fighter & 1], &p);
    return p;
}

// Code 1 follows the restart setting, while 2 to 5 name a wall kind outright. Wall kinds only
// start a probe here and reach their final places over later frames; the rest place both fighters
// at once. Either way the finished placement schedules facing_check.
void practice_reset_command(int32_t code) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    uint8_t restart = d.settings.restart;
    int kind = code == 1 ? restart : code;
    if (kind >= PRS_DUMMY_WALL_FRONT && kind <= PRS_WALL_BACK) {
        start_probe(kind);
        // Used by facing_check once the probe is over. Only code 1 with one of the player's wall
        // kinds asks for it.
        f.back_turn_pending =
            code == 1 && (kind == PRS_WALL_FRONT || kind == PRS_WALL_BACK) && d.settings.back_turned;
        return;
    }
    bool remembered = restart == PRS_REMEMBERED && f.remembered;
    const PracticePlace* from = remembered ? f.remembered_places : f.round_start;
    // A copy, so that switching sides leaves the stored places as they are. The swap takes the
    // headings along, so two fighters who faced each other still do.
    PracticePlace to[2] = {from[0], from[1]};
    if (d.settings.switched) std::swap(to[0], to[1]);
    // A probe still running would go on moving the fighters away from the places set below.
    f.probe.active = false;
    practice_log_fighters("before reset:");
    f.last_reset_tick = d.tick;
    place_both(to);
    practice_log_places(remembered ? "reset remembered:" : "reset round start:");
    schedule_after_placement();
    f.back_turn_pending = d.settings.back_turned;
}

void practice_remember_position() {
    PracticeFight& f = practice.fight;
    f.remembered_places[0] = practice_place_of(0);
    f.remembered_places[1] = practice_place_of(1);
    f.remembered = true;
    // Remembering also changes the restart setting and saves it, so code 1 returns here from now
    // on.
    practice.settings.restart = PRS_REMEMBERED;
    practice_settings_save();
    practice_log_places("remembered:");
    std::snprintf(f.message, sizeof f.message, "%s", kRemembered);
    f.no_wall = false;
}

void practice_command(int32_t code) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    PracticeRecordings& r = d.recordings;
    f.message[0] = 0;
    f.no_wall = false;
    switch (code) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        practice_reset_command(code);
        break;
    case 6:
        if (r.recorder == PREC_RECORDING) {
            practice_record_toggle(r);
        } else {
            stop_whatever_runs();
            practice_record_toggle(r);
        }
        practice_log("record slot %d", static_cast<int>(r.selected + 1));
        break;
    case 7:
        play_command(PREC_PLAY_ONCE, "play");
        break;
    case 8:
        play_command(PREC_PLAY_LOOP, "loop");
        break;
    case 9:
    case 10:
        stop_whatever_runs();
        // Adding 7 steps back by one among the eight slots: slot 0 goes to 7. The behaviours do
        // the same with 8 among nine.
        r.selected = (r.selected + (code == 9 ? 1 : 7)) % PR_SLOTS;
        practice_log("slot %d", static_cast<int>(r.selected + 1));
        break;
    case 11:
    case 12:
        d.settings.behaviour =
            static_cast<uint8_t>((d.settings.behaviour + (code == 11 ? 1 : 8)) % PR_BEHAVIOURS);
        practice_log("dummy %s", practice_behaviour_names[d.settings.behaviour]);
        break;
    case 13:
        practice_remember_position();
        break;
    default:
        break;
    }
    f.message_deadline = d.tick + PR_MESSAGE_TICKS;
}

// Must run on every tick, since the timers fire on an exact match; 0 means unscheduled. A
// placement leads to facing_tick, and that to replace_tick if a tap was needed.
void practice_timed_events() {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    if (f.probe.active) probe_step();
    if (f.facing_tick && d.tick == f.facing_tick) {
        f.facing_tick = 0;
        facing_check();
    }
    if (f.replace_tick && d.tick == f.replace_tick) {
        f.replace_tick = 0;
        replace_after_turn();
    }
    if (f.later_tick && d.tick == f.later_tick) {
        f.later_tick = 0;
        practice_log_places("30 frames later:");
    }
    if (d.tick % PR_LATER_TICKS == 0) practice_log_places("places:");
    // A reset at tick 100 is logged again at 101, 103, 108, 115, 130, 160, 220 and 340, unless a
    // newer one moves last_reset_tick.
    for (uint64_t after : kAfterResetTicks)
        if (f.last_reset_tick && d.tick == f.last_reset_tick + after) practice_log_fighters("after reset:");
}
