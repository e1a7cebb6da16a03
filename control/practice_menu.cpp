/*
 * Runs the practice menu and writes its texts and the status line, working on the shared practice
 * driver state. Each frame practice_menu_input turns the pad word into at most one event and moves
 * the cursor, and practice_menu_event carries the event out: changes go to practice_menu_change,
 * activated rows to act. A row that starts something closes the menu first, then calls
 * practice_command or sets a request in practice.fight. Labels and value texts are fetched by row
 * number, and practice_status_text gives the line for when the menu is closed.
 */
#include "control/practice_menu.h"

#include <cstdio>

#include "control/practice_driver.h"
#include "control/practice_recorder.h"
#include "control/training_overlay.h"

namespace {

constexpr int32_t kTrainingModes = 3;
constexpr uint16_t kDirections = 0xF000, kVertical = PR_UP | PR_DOWN, kHorizontal = PR_LEFT | PR_RIGHT;
constexpr uint16_t kClose = PR_START | PR_CIRCLE;

// A row with value set is changed with left, right or CROSS; the others are carried out with
// CROSS.
struct Row {
    const char* label;
    bool value;
};
// The order must be that of the PMR_ row numbers: labels are found by index here, while the
// switches below go by name.
constexpr Row kRows[PR_MENU_ROWS] = {
    {"BEHAVIOUR", true},
    {"COUNTER-ATTACK", true},
    {"COUNTER EVERY", true},
    {"COUNTER WITH", true},
    {"SLOT", true},
    {"RECORD", false},
    {"PLAY ONCE", false},
    {"PLAY IN A LOOP", false},
    {"PLAYBACK", true},
    {"DELETE THIS SLOT", false},
    {"RESTART AT", true},
    {"SIDES", true},
    {"DUMMY FACING", true},
    {"REMEMBER THIS POSITION", false},
    {"RESTART NOW", false},
    {"INPUT DELAY (YOU)", true},
    {"TRAINING DISPLAY", true},
    {"GAME'S PAUSE MENU", false},
    {"CLOSE", false},
};

// Indexed by settings.behaviour, as are the two short lists for the status line, so the three must
// keep the same order.
constexpr const char* kBehaviours[PR_BEHAVIOURS] = {"AS SET IN THE GAME MENU",
                                                    "BLOCK AFTER THE FIRST HIT",
                                                    "CROUCH",
                                                    "WALK FORWARD AND BACK",
                                                    "SIDESTEP",
                                                    "DASH IN",
                                                    "BACKDASH",
                                                    "BACKDASH CANCEL",
                                                    "WAVEDASH"};
constexpr const char* kCounters[PR_COUNTERS] = {"OFF", "AFTER A BLOCK", "AFTER A HIT",
                                                "AFTER A BLOCK OR HIT"};
constexpr const char* kRestarts[PR_RESTARTS] = {
    "ROUND START",           "REMEMBERED POSITION",   "DUMMY AT THE WALL AHEAD", "DUMMY AT THE WALL BEHIND",
    "YOU AT THE WALL AHEAD", "YOU AT THE WALL BEHIND"};
constexpr const char* kTraining[kTrainingModes] = {"OFF", "INPUTS", "INPUTS + FRAME DATA"};
constexpr const char* kShortEnglish[PR_BEHAVIOURS] = {
    "GAME", "BLOCK AFTER HIT", "CROUCH", "WALK", "STEP", "DASH", "BACKDASH", "BACKDASH CANCEL", "WAVEDASH"};
constexpr const char* kShortGerman[PR_BEHAVIOURS] = {"SPIEL",    "BLOCKT NACH TREFFER", "DUCKT",
                                                     "GEHT",     "SEITSCHRITT",         "DASH",
                                                     "BACKDASH", "BACKDASH-CANCEL",     "WAVEDASH"};

// The remainder of a negative number is not positive in C++, hence the second step: -1 with n = 3
// gives -1, then 2, then 2.
int32_t wrap(int32_t v, int32_t n) {
    return ((v % n) + n) % n;
}

template <typename T> void step(T& field, int32_t delta, int32_t n) {
    field = static_cast<T>(wrap(static_cast<int32_t>(field) + delta, n));
}

// Never asked about 1, which practice_menu_value_text shows as EVERY TIME.
const char* ordinal(int32_t n) {
    return n == 2 ? "ND" : n == 3 ? "RD" : "TH";
}

// Frames count at 60 a second, so 90 gives 1.5.
double seconds(int32_t frames) {
    return frames / 60.0;
}

void close_menu() {
    practice.menu.open = false;
    practice.fight.suppress = true;
}

void act(int32_t row) {
    PracticeDriver& d = practice;
    PracticeRecordings& r = d.recordings;
    switch (row) {
    case PMR_RECORD:
    case PMR_PLAY_ONCE:
    case PMR_PLAY_LOOP:
        close_menu();
        practice_settings_save();
        // The same codes that SELECT with SQUARE, TRIANGLE and the remaining face button give in
        // practice_combo_decode.
        practice_command(row == PMR_RECORD ? 6 : row == PMR_PLAY_ONCE ? 7 : 8);
        break;
    case PMR_DELETE:
        // The first press only arms the deletion, and practice_menu_event disarms it on any other
        // event.
        if (!d.menu.confirm_delete) {
            d.menu.confirm_delete = true;
            break;
        }
        d.menu.confirm_delete = false;
        // Setting the count to 0 is enough to empty a slot; the frames stay in memory, but
        // practice_recordings_text leaves them out. The save has to come after it, or the file
        // would keep the recording.
        r.counts[r.selected % PR_SLOTS] = 0;
        practice_recorder_stop(r);
        practice_recordings_save();
        practice_log("slot %d deleted", static_cast<int>(r.selected + 1));
        break;
    case PMR_REMEMBER:
        close_menu();
        practice_command(13);
        break;
    case PMR_RESTART_NOW:
        close_menu();
        practice_settings_save();
        d.fight.restart_now = true;
        break;
    case PMR_PAUSE_MENU:
        close_menu();
        practice_settings_save();
        d.fight.pause_request = true;
        break;
    case PMR_CLOSE:
        close_menu();
        practice_settings_save();
        practice_log("menu closed");
        break;
    default:
        break;
    }
}

} // namespace

const char* practice_menu_label(int32_t row) {
    return row >= 0 && row < PR_MENU_ROWS ? kRows[row].label : "";
}

bool practice_menu_value_row(int32_t row) {
    return row >= 0 && row < PR_MENU_ROWS && kRows[row].value;
}

PracticeMenuEvent practice_menu_input(uint16_t w) {
    PracticeMenuState& m = practice.menu;
    uint16_t newly = w & static_cast<uint16_t>(~m.previous);
    uint16_t repeat = newly;
    // held counts the calls in which the direction bits stay the same. At PR_MENU_REPEAT_FIRST,
    // and every PR_MENU_REPEAT_EVERY calls after it, the held direction is added to repeat as if
    // pressed again. If these were 20 and 5, that would be at 20, 25, 30 and so on. Up and down go
    // before left and right.
    if (w >= PR_UP && (w & kDirections) == (m.previous & kDirections)) {
        m.held++;
        if (m.held >= PR_MENU_REPEAT_FIRST && (m.held - PR_MENU_REPEAT_FIRST) % PR_MENU_REPEAT_EVERY == 0)
            repeat |= (w & kVertical) ? (w & kVertical) : (w & kHorizontal);
    } else {
        m.held = 0;
    }
    m.previous = w;
    PracticeMenuEvent e;
    // The order of the tests decides which input wins, as one call gives one event. Closing and
    // CROSS look at newly, so holding them does not repeat; directions look at repeat.
    if (newly & kClose) {
        m.open = false;
        e.kind = PME_CLOSED;
    } else if (repeat & PR_UP) {
        // Adding the row count before subtracting keeps the remainder from going negative: from
        // row 0 the cursor goes to the last row.
        m.cursor = (m.cursor + PR_MENU_ROWS - 1) % PR_MENU_ROWS;
        e = {PME_MOVED, m.cursor, 0};
    } else if (repeat & PR_DOWN) {
        m.cursor = (m.cursor + 1) % PR_MENU_ROWS;
        e = {PME_MOVED, m.cursor, 0};
    } else if (practice_menu_value_row(m.cursor) && (repeat & kHorizontal)) {
        e = {PME_CHANGE, m.cursor, (repeat & PR_RIGHT) ? 1 : -1};
    } else if (newly & PR_CROSS) {
        e = practice_menu_value_row(m.cursor) ? PracticeMenuEvent{PME_CHANGE, m.cursor, 1}
                                              : PracticeMenuEvent{PME_ACTIVATE, m.cursor, 0};
    }
    return e;
}

// Returns whether there is a change to report. The on/off rows ignore delta, since either way
// leads to the other state.
bool practice_menu_change(int32_t row, int32_t delta) {
    PracticeDriver& d = practice;
    PracticeSettings& s = d.settings;
    PracticeRecordings& r = d.recordings;
    switch (row) {
    case PMR_BEHAVIOUR:
        step(s.behaviour, delta, PR_BEHAVIOURS);
        break;
    case PMR_COUNTER:
        step(s.counter, delta, PR_COUNTERS);
        break;
    case PMR_COUNTER_EVERY:
        // The value runs from 1, so it is shifted to 0 for the wrap: at 1, a step of -1 gives
        // PR_COUNTER_EVERY_MAX.
        s.counter_every = wrap(s.counter_every - 1 + delta, PR_COUNTER_EVERY_MAX) + 1;
        break;
    case PMR_COUNTER_WITH:
        // 0 is a choice of its own, a random recorded slot, hence the + 1.
        step(s.counter_slot, delta, PR_COUNTER_SLOT_MAX + 1);
        break;
    case PMR_SLOT:
        step(r.selected, delta, PR_SLOTS);
        // A recording in progress is tied to the selected slot, so it is stopped when the
        // selection moves.
        practice_recorder_stop(r);
        break;
    case PMR_PLAYBACK:
        s.random_play = !s.random_play;
        break;
    case PMR_RESTART_AT:
        step(s.restart, delta, PR_RESTARTS);
        break;
    case PMR_SIDES:
        s.switched = !s.switched;
        break;
    case PMR_FACING:
        s.back_turned = !s.back_turned;
        break;
    case PMR_DELAY:
        // The delay stops at its ends instead of wrapping, and false keeps the unchanged value out
        // of the log.
        if (s.delay + delta < 0 || s.delay + delta > PR_DELAY_MAX) return false;
        s.delay += delta;
        break;
    case PMR_TRAINING_DISPLAY:
        training_set_display_mode(wrap(training_display_mode() + delta, kTrainingModes));
        break;
    default:
        return false;
    }
    return true;
}

// out is a reference to an array, so sizeof gives the size of the buffer; with a plain pointer it
// would give the pointer's. Rows with nothing to show leave an empty text.
void practice_menu_value_text(int32_t row, char (&out)[PR_MENU_VALUE_BYTES]) {
    const PracticeDriver& d = practice;
    const PracticeSettings& s = d.settings;
    const PracticeRecordings& r = d.recordings;
    out[0] = 0;
    switch (row) {
    case PMR_BEHAVIOUR:
        // The remainder keeps an out-of-range setting inside the table.
        std::snprintf(out, sizeof out, "%s", kBehaviours[s.behaviour % PR_BEHAVIOURS]);
        break;
    case PMR_COUNTER:
        std::snprintf(out, sizeof out, "%s", kCounters[s.counter % PR_COUNTERS]);
        break;
    case PMR_COUNTER_EVERY:
        if (s.counter_every <= 1)
            std::snprintf(out, sizeof out, "EVERY TIME");
        else
            std::snprintf(out, sizeof out, "EVERY %d%s TIME", static_cast<int>(s.counter_every),
                          ordinal(s.counter_every));
        break;
    case PMR_COUNTER_WITH:
        // Slots count from 1 here, so slot 3 looks at counts[2].
        if (s.counter_slot <= 0)
            std::snprintf(out, sizeof out, "A RANDOM RECORDED SLOT");
        else
            std::snprintf(out, sizeof out, "SLOT %d%s", static_cast<int>(s.counter_slot),
                          r.counts[(s.counter_slot - 1) % PR_SLOTS] > 0 ? "" : " (EMPTY)");
        break;
    case PMR_SLOT: {
        int32_t n = r.counts[r.selected % PR_SLOTS];
        if (n > 0)
            std::snprintf(out, sizeof out, "%d  (%.1fS)", static_cast<int>(r.selected + 1), seconds(n));
        else
            std::snprintf(out, sizeof out, "%d  (EMPTY)", static_cast<int>(r.selected + 1));
        break;
    }
    case PMR_RECORD:
        std::snprintf(out, sizeof out, "%s", r.recorder == PREC_RECORDING ? "STOP" : "YOU PLAY THE DUMMY");
        break;
    case PMR_PLAY_ONCE:
        if (r.recorder == PREC_PLAY_ONCE) std::snprintf(out, sizeof out, "STOP");
        break;
    case PMR_PLAY_LOOP:
        if (r.recorder == PREC_PLAY_LOOP) std::snprintf(out, sizeof out, "STOP");
        break;
    case PMR_PLAYBACK:
        std::snprintf(out, sizeof out, "%s", s.random_play ? "A RANDOM RECORDED SLOT" : "THIS SLOT");
        break;
    case PMR_DELETE:
        if (d.menu.confirm_delete) std::snprintf(out, sizeof out, "PRESS AGAIN TO DELETE");
        break;
    case PMR_RESTART_AT:
        std::snprintf(out, sizeof out, "%s%s", kRestarts[s.restart % PR_RESTARTS],
                      s.restart == PRS_REMEMBERED && !d.fight.remembered ? " (NONE YET)" : "");
        break;
    case PMR_SIDES:
        std::snprintf(out, sizeof out, "%s", s.switched ? "SWITCHED" : "AS STARTED");
        break;
    case PMR_FACING:
        std::snprintf(out, sizeof out, "%s", s.back_turned ? "BACK TURNED" : "FACING YOU");
        break;
    case PMR_REMEMBER:
        std::snprintf(out, sizeof out, "SELECT+START");
        break;
    case PMR_RESTART_NOW:
        std::snprintf(out, sizeof out, "SELECT+3");
        break;
    case PMR_DELAY:
        std::snprintf(out, sizeof out, "%d FRAME%s", static_cast<int>(s.delay), s.delay == 1 ? "" : "S");
        break;
    case PMR_TRAINING_DISPLAY:
        std::snprintf(out, sizeof out, "%s", kTraining[wrap(training_display_mode(), kTrainingModes)]);
        break;
    case PMR_PAUSE_MENU:
        std::snprintf(out, sizeof out, "COMMAND LIST, DUMMY");
        break;
    default:
        break;
    }
}

void practice_menu_event(const PracticeMenuEvent& e) {
    PracticeDriver& d = practice;
    if (e.kind == PME_NONE) return;
    // After moving away or changing something, deleting takes two presses again. Frames without an
    // event have returned above, so the question stays up while nothing is pressed.
    if (!(e.kind == PME_ACTIVATE && e.row == PMR_DELETE)) d.menu.confirm_delete = false;
    char value[PR_MENU_VALUE_BYTES];
    switch (e.kind) {
    case PME_MOVED:
        practice_log("menu at %s", practice_menu_label(e.row));
        break;
    case PME_CHANGE:
        if (practice_menu_change(e.row, e.delta)) {
            practice_menu_value_text(e.row, value);
            practice_log("menu %s: %s", practice_menu_label(e.row), value);
            // What was gathered under the old counter rule is dropped, so that the new one starts
            // afresh.
            if (e.row == PMR_COUNTER || e.row == PMR_COUNTER_EVERY) d.fight.counter = {};
        }
        break;
    case PME_CLOSED:
        // practice_menu_input has already cleared menu.open.
        practice_log("menu closed");
        practice_settings_save();
        d.fight.suppress = true;
        break;
    case PME_ACTIVATE:
        practice_log("menu %s", practice_menu_label(e.row));
        act(e.row);
        break;
    default:
        break;
    }
}

// Takes one call a frame, since the key repeat is counted in calls.
void practice_menu_frame(uint16_t w) {
    practice_menu_event(practice_menu_input(w));
}

// The first case that applies wins: playback, recording, a waiting reset, then the texts that end
// at message_deadline. False means that there is nothing to show, and out is then empty.
bool practice_status_text(char (&out)[PR_STATUS_BYTES], bool german) {
    const PracticeDriver& d = practice;
    const PracticeFight& f = d.fight;
    const PracticeRecordings& r = d.recordings;
    out[0] = 0;
    if (!d.config.on || !f.in_fight || d.menu.open) return false;
    bool before_deadline = d.tick < f.message_deadline;
    if (r.recorder == PREC_PLAY_ONCE || r.recorder == PREC_PLAY_LOOP) {
        // Number and length come from play_slot, not from the selected slot. Position 90 of 300
        // frames with play_slot 0 reads "PLAY 1  1.5/5.0s".
        std::snprintf(out, sizeof out, "%s %d  %.1f/%.1fs", r.recorder == PREC_PLAY_ONCE ? "PLAY" : "LOOP",
                      static_cast<int>(r.play_slot + 1), seconds(r.position),
                      seconds(r.counts[r.play_slot % PR_SLOTS]));
    } else if (r.recorder == PREC_RECORDING) {
        std::snprintf(out, sizeof out, "REC %d  %.1fs", static_cast<int>(r.selected + 1),
                      seconds(r.counts[r.selected % PR_SLOTS]));
    } else if (f.pending_reset) {
        std::snprintf(out, sizeof out, "%s", german ? "RESET, SOBALD BEIDE STEHEN" : "RESET WHEN BOTH STAND");
    } else if (before_deadline && f.no_wall) {
        std::snprintf(out, sizeof out, "%s", german ? "KEINE WAND IN DIESER RICHTUNG" : "NO WALL THAT WAY");
    } else if (before_deadline && f.message[0]) {
        // The message is copied as it stands, whichever language is asked for.
        std::snprintf(out, sizeof out, "%s", f.message);
    } else if (before_deadline) {
        // With no message waiting, the time up to the deadline shows the selected slot and the
        // behaviour.
        const char* const* names = german ? kShortGerman : kShortEnglish;
        std::snprintf(out, sizeof out, "%s %d (%.1fs)  DUMMY: %s", german ? "PLATZ" : "SLOT",
                      static_cast<int>(r.selected + 1), seconds(r.counts[r.selected % PR_SLOTS]),
                      names[d.settings.behaviour % PR_BEHAVIOURS]);
    } else {
        return false;
    }
    return true;
}
