/*
 * Rewrites the two pad words once a game frame while a practice fight is live. practice_frame is
 * the entry: it configures itself on first use, applies the neutral start, then runs stages that
 * can end the frame early (restored state, waiting reset, test script, menu, START pulse). What is
 * left goes through the commands and the delay line to player 1, and through recorder,
 * counter-attack or behaviour to player 2. The stages share the global practice object, whose
 * fight part is replaced when the fight is left, so their order decides which one owns a word.
 */
#include "control/practice_driver.h"

#include <cstdlib>
#include <cstring>

#include "control/practice_guest.h"
#include "control/practice_menu.h"
#include "control/practice_recorder.h"
#include "control/practice_round_state.h"
#include "host/fs.h"
#include "host/process.h"
#include "src/platform/control_slots.h"
#include "src/platform/qv_addr.h"
#include "src/platform/session_glue.h"

PracticeDriver practice;

namespace {

constexpr uint32_t kMoveNeutral = 0x8001;
// Masking with both buttons and comparing with PR_START is true only while SELECT is up, which
// leaves START free for the SELECT combinations.
constexpr uint16_t kStartAlone = PR_START | PR_SELECT;

// An unset variable reads as an empty string, so callers may look at the first character without a
// null check.
const char* env_value(const char* name) {
    const char* v = host_getenv(name);
    return v ? v : "";
}

// Replaces each default address in place with its mapped one, so it must run once only: a second
// pass would map addresses that are already mapped. The read flag in practice_configure sees to
// that.
void addrs_init(PracticeAddrs& a) {
    auto map = [](uint32_t& us) { us = game_addr(us, 1); };
    map(a.phase);
    map(a.game_type);
    map(a.fight_runs);
    for (uint32_t& w : a.dummy_action)
        map(w);
    for (uint32_t& f : a.fighter)
        map(f);
    map(a.round);
    map(a.character_chain);
    PracticeRoundAddrs& r = practice_round_addrs;
    for (uint32_t* w :
         {&r.options1, &r.options2, &r.reader_id, &r.loader_record, &r.loader_a, &r.loader_b, &r.frame_sem})
        map(*w);
}

// With a control directory the tools wait until the match driver reports practice as active;
// without one there is nothing to wait for.
bool ctl_allows() {
    return !practice.config.ctl_dir || fight_practice_active();
}

uint32_t phase() {
    return game_peek32(practice.addrs.phase);
}
uint32_t game_type() {
    return game_peek32(practice.addrs.game_type);
}

// Follows two guest pointers and checks each against its range before reading through it, so an
// unset chain gives -1 instead of a wild read.
int32_t practice_character_id() {
    uint32_t p = game_peek32(practice.addrs.character_chain);
    if (p < PR_CHAIN_P_FROM || p > PR_CHAIN_P_TO) return -1;
    uint32_t q = game_peek32(p + PR_CHAIN_NEXT);
    if (q < PR_CHAIN_Q_FROM || q > PR_CHAIN_Q_TO) return -1;
    uint16_t id = practice_peek16(q + PR_CHAIN_ID);
    // Ids 0 to 34 pass; 35 and above give -1, which fight_start takes as no character.
    return id < PR_CHARACTERS ? id : -1;
}

// The neutral start holds both words while the round-start state's keep is still undecided.
bool neutral_start_holds() {
    const PracticeDriver& d = practice;
    uint32_t ph = phase();
    // The phases 7 to 17 count, both ends included, so the hold can reach into the fight itself.
    // It ends as soon as keep_status becomes 1 or 2.
    return d.config.offline && ctl_allows() && !hook_net_active() && d.config.neutral_start &&
           ph >= PR_PHASE_START_FROM && ph <= PR_PHASE_FIGHT && game_type() == PR_GAME_TYPE_PRACTICE &&
           d.round.keep_status == 0 && d.round.engaged && !d.config.state_off;
}

void start_watch(uint16_t* p1, uint16_t* p2) {
    PracticeDriver& d = practice;
    bool hold = neutral_start_holds();
    uint32_t now[4] = {game_type(), phase(), practice_peek8(d.addrs.fight_runs),
                       static_cast<uint32_t>(d.round.keep_status)};
    // Logs only when one of the four values changed; otherwise this would write a line every
    // frame.
    if (std::memcmp(now, d.watch, sizeof now) != 0) {
        practice_log("start watch: game type %u phase %u runs %d state %d neutral %d", now[0], now[1],
                     static_cast<int>(now[2]), static_cast<int>(now[3]), hold ? 1 : 0);
        std::memcpy(d.watch, now, sizeof now);
    }
    if (!hold) return;
    if (*p1 || *p2)
        practice_log("start watch: held back %04x %04x (phase %u runs %d)", *p1, *p2, now[1],
                     static_cast<int>(now[2]));
    *p1 = *p2 = 0;
}

void fight_start(uint16_t p1) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    f.in_fight = true;
    practice_settings_load();
    // Must follow the settings load, because the behaviour from the environment replaces the
    // loaded one.
    d.settings.behaviour = d.config.dummy;
    // Zero stands for not known yet; practice_frame then takes the current health, so the first
    // frame does not look like damage.
    f.dummy_last_health = 0;
    f.probe.active = false;
    f.pending_reset = 0;
    f.round_start[0] = practice_place_of(0);
    f.round_start[1] = practice_place_of(1);
    // A START already held when the fight begins is thereby an old press and does not open the
    // menu.
    f.previous_word = p1;
    // Remembered places last one fight only, so a setting that still asks for them falls back to
    // the round start.
    if (d.settings.restart == PRS_REMEMBERED) d.settings.restart = PRS_ROUND_START;
    int32_t id = practice_character_id();
    // Recordings belong to a character and stay loaded while it is the same. A change clears them
    // first, and an unknown character (-1) leaves them empty.
    if (id != d.recordings.loaded_character) {
        practice_recordings_clear(d.recordings);
        d.recordings.loaded_character = id;
        if (id >= 0) practice_character_load();
    }
    // The generator differs between runs: the player's place and an address of this process.
    uint32_t seed = practice_float_bits(f.round_start[0].x) ^
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&practice.tick));
    d.recordings.rng = seed ? seed : PR_RNG_SEED;
    practice_log("practice, dummy %s", practice_behaviour_names[d.settings.behaviour % PR_BEHAVIOURS]);
    practice_log_places("round start:");
    practice_log_fighters("practice start:");
}

void neutral_delay() {
    practice_delay_line(practice.fight.delay, 0, practice.settings.delay);
}

// Picks the action by priority: a waiting reset wins, then a tap or a busy recorder, which need
// the dummy to follow its pad word, and last the chosen behaviour.
int32_t full_action(bool tap_ran) {
    const PracticeDriver& d = practice;
    if (d.fight.pending_reset) return PR_ACTION_RESET;
    if (tap_ran || d.recordings.recorder != PREC_IDLE) return PR_ACTION_PAD;
    return practice_behaviour_action(d.fight.behaviour, d.settings.behaviour);
}

void behaviour_action() {
    practice_set_dummy_action(
        practice_behaviour_action(practice.fight.behaviour, practice.settings.behaviour));
}

// Stops before trimming, so that the leading neutral frames are cut from a finished recording.
// Playback is left alone.
void stop_recording_dropping() {
    PracticeRecordings& r = practice.recordings;
    if (r.recorder == PREC_RECORDING) {
        practice_recorder_stop(r);
        practice_drop_leading_neutral(r, r.selected);
    }
}

// Step 13: the command of this frame.
void commands(uint16_t w, bool p1_right, bool* latch) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    // While suppressed the decoder is still stepped, but with an empty word, so held buttons
    // cannot form a combination.
    int32_t command = practice_combo_decode(f.combo, f.suppress ? 0 : w, p1_right, latch);
    bool places_only = false;
    // A decoded combination wins over restart_now, and both win over places_only_code. The two
    // requests are cleared below either way, so the loser is dropped and not put off to the next
    // frame.
    if (f.restart_now && command == 0) command = 1;
    if (command == 0 && f.places_only_code) {
        command = f.places_only_code;
        places_only = true;
    }
    f.restart_now = false;
    f.places_only_code = 0;
    bool reset = command >= 1 && command <= 5;
    // With a kept round-start state the reset is only noted in waiting_code; practice_frame then
    // sends neutral words until that is cleared. A places-only code skips this and takes the
    // branch below.
    if (reset && !places_only && d.round.keep_status == 1) {
        f.pending_reset = 0;
        f.probe.active = false;
        f.reset_wait = 0;
        f.waiting_code = command;
        practice_log_fighters("before reset:");
        practice_log_places("before reset, places:");
    } else if (reset) {
        if (practice_both_stand()) {
            f.pending_reset = 0;
            practice_command(command);
        } else {
            // The code is parked and tried again on later frames. Another reset command in the
            // meantime replaces it and starts the wait from 0.
            f.pending_reset = command;
            f.reset_wait = 0;
            practice_log_fighters("reset waits until both stand:");
            f.message[0] = 0;
            f.no_wall = false;
            f.message_deadline = d.tick + PR_MESSAGE_TICKS;
        }
    } else {
        if (command) practice_command(command);
        if (f.pending_reset) {
            bool stand = practice_both_stand();
            // The counter rises only on frames where they do not both stand. If they never do, the
            // 240th such frame runs the reset anyway.
            if (stand || ++f.reset_wait >= PR_RESET_WAIT_MAX) {
                practice_log("reset after waiting %u frames%s", f.reset_wait,
                             stand ? "" : " (they did not stand: anyway)");
                int32_t code = f.pending_reset;
                // Cleared before the command runs, so that the same reset is not carried out again
                // next frame.
                f.pending_reset = 0;
                practice_command(code);
            }
        }
    }
}

// A fighter on the right faces left, so its way toward the opponent is PR_LEFT.
uint16_t toward(bool on_right) {
    return on_right ? PR_LEFT : PR_RIGHT;
}

// Step 15: the dummy's word.
void dummy_word(uint16_t w, const PracticeFighterView& p1v, const PracticeFighterView& dv, uint16_t* p1,
                uint16_t* p2, bool latch) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    PracticeRecordings& r = d.recordings;
    r.random = d.settings.random_play;
    if (f.pending_reset) {
        *p2 = 0;
    } else if (r.recorder == PREC_RECORDING) {
        // While recording, the human steers the dummy with the undelayed word and player 1 gets
        // nothing. Recordings are stored as if the dummy stood on the left: on the right the
        // stored word is mirrored, but the game still gets the plain one.
        uint16_t plain = w & PR_SLOT_MASK;
        if (latch) {
            // A frame that belongs to a SELECT combination is recorded as neutral, which keeps its
            // buttons out of the slot.
            practice_record_step(r, 0);
            *p2 = 0;
        } else {
            practice_record_step(r, dv.on_right ? practice_mirror(plain) : plain);
            *p2 = plain;
        }
        *p1 = 0;
    } else {
        uint16_t played;
        // Playback comes first, so the counter-attack trigger is not evaluated while a recording
        // plays.
        if (practice_play_step(r, &played)) {
            *p2 = dv.on_right ? practice_mirror(played) : played;
        } else if (practice_counter_check(f.counter, d.settings.counter, d.settings.counter_every, p1v, dv,
                                          f.dummy_last_health)) {
            // The setting counts slots from 1 and the recorder from 0. The first step is played
            // right below, in the same frame, so the counter-attack loses no frame.
            bool ok = practice_play_slot(r, d.settings.counter_slot - 1);
            practice_log("counter-attack after a %s: slot %d", f.counter.last_hit ? "hit" : "block",
                         static_cast<int>(r.play_slot + 1));
            if (ok && practice_play_step(r, &played)) *p2 = dv.on_right ? practice_mirror(played) : played;
        } else if (d.settings.behaviour != PB_GAME) {
            *p2 = practice_dummy_behaviour(f.behaviour, d.settings.behaviour, dv, f.dummy_last_health);
        }
    }
    // Comparing with the previous frame catches the end of a recording whichever code stopped it.
    if (f.previous_recorder == PREC_RECORDING && r.recorder != PREC_RECORDING) practice_recordings_save();
    f.previous_recorder = r.recorder;
    // Comes last, so the tap overrides every choice above, even the neutral word of a waiting
    // reset. Counting down from 6, the values 6, 5 and 4 leave the word alone, and 3, 2 and 1
    // press toward the player.
    if (f.dummy_tap > 0) {
        if (f.dummy_tap < PR_DUMMY_TAP_PRESS) *p2 = toward(dv.on_right);
        f.dummy_tap--;
    }
}

void determinism_test(uint16_t* p1, uint16_t* p2);

} // namespace

PracticeConfig practice_config_from_env() {
    PracticeConfig c;
    c.read = true;
    c.on = env_value("QV_PRACTICE")[0] == '1';
    const char* net = env_value("QV_NET_MODE");
    const char* ctl = env_value("QV_CTL_DIR");
    c.ctl_dir = *ctl != 0;
    // A network mode rules the tools out unless a control directory is set; then ctl_allows and
    // hook_net_active decide during play. A replay file rules them out in both cases.
    c.offline = (*net == 0 || c.ctl_dir) && *env_value("QV_REPLAY_FILE") == 0;
    const char* dummy = env_value("QV_PRACTICE_DUMMY");
    // A name that matches nothing leaves the default, PB_GAME.
    for (int i = 0; i < PR_BEHAVIOURS; i++)
        if (std::strcmp(dummy, practice_behaviour_names[i]) == 0) c.dummy = static_cast<uint8_t>(i);
    // On unless the value begins with 0, the reverse of QV_PRACTICE, which must begin with 1.
    c.menu = env_value("QV_PRACTICE_MENU")[0] != '0';
    // Read without env_value, because unset has its own meaning here: it keeps the default folder,
    // while "-" asks for none.
    const char* dir = host_getenv("QV_PRACTICE_DIR");
    if (dir) c.folder = std::strcmp(dir, "-") == 0 ? std::string() : std::string(dir);
    const char* state = env_value("QV_PRACTICE_STATE");
    c.state_refuse = state[0] == 'r';
    c.state_off = state[0] == '0';
    c.neutral_start = env_value("QV_PRACTICE_NEUTRAL_START")[0] != '0';
    const char* test = env_value("QV_PRACTICE_STATE_TEST");
    if (*test) {
        char* end = nullptr;
        // "600:3" gives 600 frames and 3 passes, and "600" gives one pass. "abc" or a zero in
        // either place leaves the test off.
        unsigned long n = std::strtoul(test, &end, 10);
        unsigned long m = 1;
        if (end && *end == ':') m = std::strtoul(end + 1, nullptr, 10);
        c.test = n > 0 && m > 0 && end != test;
        c.test_frames = static_cast<uint32_t>(std::min<unsigned long>(n, UINT32_MAX));
        c.test_passes = static_cast<uint32_t>(std::min<unsigned long>(m, UINT32_MAX));
    }
    return c;
}

void practice_configure() {
    PracticeDriver& d = practice;
    // practice_config_from_env sets read even when the tools are off, so the environment is read
    // and the addresses are mapped just once.
    if (d.config.read) return;
    d.config = practice_config_from_env();
    addrs_init(d.addrs);
    if (!d.config.on) return;
    const char* log = env_value("QV_PRACTICE_LOG");
    if (*log) d.config.log = host_fs_open(log, "w");
    std::fprintf(stderr, "[practice] tools on (Practice, offline): SELECT combos%s, dummy %s%s\n",
                 d.config.menu ? ", START menu" : "", practice_behaviour_names[d.config.dummy],
                 d.config.offline ? ""
                                  : " -- not in this game (started for online play, a replay or spectating)");
}

bool practice_tools_apply() {
    // Configures first, because a caller may ask before the first frame has run.
    practice_configure();
    return practice.config.on && practice.config.offline;
}

bool practice_menu_open() {
    return practice.fight.in_fight && practice.config.on && practice.menu.open;
}

bool practice_fight_live() {
    const PracticeConfig& c = practice.config;
    // The configuration is tested before the game words, so with the tools off no game memory is
    // read here.
    return c.on && c.offline && ctl_allows() && !hook_net_active() && game_type() == PR_GAME_TYPE_PRACTICE &&
           phase() == PR_PHASE_FIGHT;
}

bool practice_both_stand() {
    return practice_stands(practice_read_view(practice.addrs.fighter[0])) &&
           practice_stands(practice_read_view(practice.addrs.fighter[1]));
}

PracticeFighterView practice_view_of(const PracticeRecordCopy& r) {
    PracticeFighterView v;
    v.input = r.u16(PRF_INPUT);
    v.on_right = r.u8(PRF_SIDE) != 0;
    uint8_t a = r.u8(PRF_ACT_A), b = r.u8(PRF_ACT_B);
    bool ready = r.u8(PRF_ACT_READY) == 1;
    // Bit 0 of either byte allows acting, but only b opens the end window, so end_window implies
    // can_act. With a = 1 and b = 0 just can_act is true.
    v.can_act = ((a | b) & 1) && ready;
    v.end_window = (b & 1) && ready;
    v.new_move = r.u8(PRF_NEW_MOVE) & 1;
    v.active = (r.u8(PRF_ACTIVE) & 3) != 0;
    // Only the upper half is compared, so 0x80010005 counts as neutral as well.
    v.neutral_move = (r.u32(PRF_MOVE) >> 16) == kMoveNeutral;
    v.klass = r.u32(PRF_CLASS);
    // The cast keeps the sign: 0xFFFF becomes -1 and not 65535, which the damage comparisons would
    // take for a gain.
    v.health = static_cast<int16_t>(r.u16(PRF_HEALTH));
    return v;
}

PracticeFighterView practice_read_view(uint32_t record) {
    PracticeRecordCopy copy;
    practice_record_copy(record, &copy);
    return practice_view_of(copy);
}

void practice_leave_fight() {
    PracticeDriver& d = practice;
    // The dummy setting is handed back only while the game is still in offline Practice, so no
    // other mode has its words written.
    if (d.config.offline && !hook_net_active() && game_type() == PR_GAME_TYPE_PRACTICE)
        practice_set_dummy_action(-1);
    d.saved_action = -1;
    if (d.recordings.recorder == PREC_RECORDING) {
        // Trimming comes before saving, so the file gets the shortened recording.
        stop_recording_dropping();
        practice_recordings_save();
    }
    practice_recorder_stop(d.recordings);
    d.fight = PracticeFight{};
    d.menu.open = false;
}

void practice_frame(uint16_t* p1, uint16_t* p2) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    practice_configure();
    if (!d.config.on) return;
    // Runs before the live check because the neutral start covers phases that come before the
    // fight phase.
    start_watch(p1, p2);
    if (!practice_fight_live()) {
        if (f.in_fight) practice_leave_fight();
        return;
    }
    int32_t runs = practice_peek8(d.addrs.fight_runs);
    if (runs != d.last_runs) {
        practice_log("fight runs byte %d", runs);
        d.last_runs = runs;
    }
    // The fight counts as running at 1 only. Otherwise the tools let go of the dummy setting, menu
    // and pulse, but in_fight stays set, so a return to 1 does not start the fight anew.
    if (runs != 1) {
        if (d.saved_action >= 0) practice_set_dummy_action(-1);
        d.saved_action = -1;
        d.menu.open = false;
        f.start_pulse = 0;
        f.previous_word = *p1;
        return;
    }
    if (!f.in_fight) fight_start(*p1);
    d.tick++;
    if (f.restored_code) {
        int32_t c = f.restored_code;
        f.restored_code = 0;
        f.later_tick = d.tick + PR_LATER_TICKS;
        f.last_reset_tick = d.tick;
        practice_log_places("state restored:");
        const PracticeSettings& s = d.settings;
        // A plain restart with code 1 needs nothing more, since the restored state already has the
        // round-start places. Other codes, walls, remembered places, switched sides or a turned
        // back still have to be applied on top.
        bool wall = s.restart >= PRS_DUMMY_WALL_FRONT && s.restart <= PRS_WALL_BACK;
        if (c != 1 || wall || (s.restart == PRS_REMEMBERED && f.remembered) || s.switched || s.back_turned)
            practice_command(c);
        // The health from before the restore would otherwise be compared with the restored one and
        // could read as damage.
        f.dummy_last_health = 0;
        // The test goes on instead, so its script already drives the frame of the restore.
        if (!d.config.test) {
            f.previous_word = *p1;
            *p1 = *p2 = 0;
            behaviour_action();
            return;
        }
    }
    if (f.waiting_code) {
        f.previous_word = *p1;
        *p1 = *p2 = 0;
        return;
    }
    if (d.config.test) {
        determinism_test(p1, p2);
        // Once the state is kept the script owns both words, and menu, commands and delay must not
        // touch them.
        if (d.round.keep_status == 1) return;
    }
    practice_timed_events();
    PracticeFighterView pv = practice_read_view(d.addrs.fighter[0]);
    PracticeFighterView dv = practice_read_view(d.addrs.fighter[1]);
    if (f.dummy_last_health == 0) f.dummy_last_health = dv.health;
    uint16_t w = *p1;
    auto menu_frame = [&] {
        *p1 = *p2 = 0;
        // Neutral keeps going into the delay line, so that words pressed before the menu opened
        // are pushed out and not played after it closes.
        neutral_delay();
        behaviour_action();
        f.dummy_last_health = dv.health;
    };
    if (d.menu.open) {
        practice_menu_frame(w);
        // In the frame where the menu closes itself, control falls through and the rest runs as
        // usual.
        if (d.menu.open) return menu_frame();
    } else if (d.config.menu && (w & kStartAlone) == PR_START && !(f.previous_word & PR_START) &&
               !f.suppress && !f.pause_request && f.start_pulse == 0) {
        // Reached by a new START press without SELECT. The recording is ended first, because the
        // menu takes both pads.
        stop_recording_dropping();
        practice_recorder_stop(d.recordings);
        f.counter = {};
        d.menu.open = true;
        d.menu.held = 0;
        d.menu.confirm_delete = false;
        // The START that opened the menu is still down; noting it here keeps the menu from taking
        // it as a new press.
        d.menu.previous = w;
        practice_log("menu opened");
        return menu_frame();
    }
    f.previous_word = w;
    if (w == 0) f.suppress = false;
    // Waits until all buttons are up, so the game sees START as a fresh press. The pulse begins in
    // this same frame and lasts three: 3 becomes 2, 1, 0.
    if (w == 0 && f.pause_request && !f.suppress) {
        f.pause_request = false;
        f.start_pulse = PR_START_PULSE;
        practice_log("the game's pause menu");
    }
    if (f.start_pulse) {
        f.start_pulse--;
        *p1 = PR_START;
        *p2 = 0;
        neutral_delay();
        f.dummy_last_health = dv.health;
        return;
    }
    bool latch = false;
    commands(w, pv.on_right, &latch);
    // Read after commands, so a command that sets suppress already blanks this frame.
    bool suppressed = f.suppress;
    if (suppressed) latch = true;
    // Blanked before the delay line, not after it; otherwise the buttons of a combination would
    // come out some frames later.
    uint16_t before = (suppressed || f.pending_reset || latch) ? 0 : w;
    uint16_t after = practice_delay_line(f.delay, before, d.settings.delay);
    if (d.settings.delay) {
        if ((before & PR_SQUARE) && !(f.delay_before & PR_SQUARE))
            practice_log("delay %d: square pressed", static_cast<int>(d.settings.delay));
        if ((after & PR_SQUARE) && !(f.delay_after & PR_SQUARE))
            practice_log("delay %d: square reaches the game", static_cast<int>(d.settings.delay));
    }
    f.delay_before = before;
    f.delay_after = after;
    *p1 = after;
    if (f.player_tap > 0) {
        f.player_tap--;
        *p1 = toward(pv.on_right);
    }
    // Taken before dummy_word, which counts the tap down: on its last frame 1 becomes 0, yet the
    // dummy must still follow the pad.
    bool dummy_tap_ran = f.dummy_tap > 0;
    dummy_word(w, pv, dv, p1, p2, latch);
    practice_set_dummy_action(full_action(dummy_tap_ran));
    // Updated last, so the counter-attack and behaviour checks above compare with the frame
    // before.
    f.dummy_last_health = dv.health;
}

namespace {

// Depends on t alone and keeps no state, so each pass of the test gets the same input.
uint16_t scripted_word(uint32_t t) {
    constexpr uint16_t fwd = PR_RIGHT, back = PR_LEFT;
    if (t < 30) return 0;
    if (t < 90) return fwd;
    // After the lead-in, time is cut into blocks of 16 frames. For t = 125, u is 35, which is
    // block 2, frame 3.
    uint32_t u = t - 90, b = u >> 4, dd = u & 15;
    bool e = dd < 3;
    // The block number is scrambled into a pattern number from 0 to 11. Unsigned arithmetic wraps,
    // so the result is the same on each run.
    uint32_t c = 0x7F4A7C15u + b * 0x9E3779B9u;
    c ^= c >> 15;
    c *= 0x2C1B3C6Du;
    // Patterns 2 to 8 press one word for the first three frames of their block.
    static constexpr uint16_t kTaps[] = {
        PR_UP, PR_DOWN, PR_SQUARE, PR_TRIANGLE, PR_CROSS, PR_CIRCLE, PR_TRIANGLE | PR_CIRCLE};
    uint32_t k = ((c >> 12) ^ c) % 12;
    // Pattern 3, for instance, holds kTaps[1], PR_DOWN, for frames 0 to 2 and is neutral for the
    // other 13.
    if (k >= 2 && k <= 8) return e ? kTaps[k - 2] : 0;
    switch (k) {
    case 0:
        return fwd;
    case 1:
        return dd < 10 ? back : 0;
    case 9:
        return dd < 4 ? static_cast<uint16_t>(fwd | PR_DOWN | (dd > 0 ? PR_TRIANGLE : 0)) : 0;
    case 10:
        return dd < 8 ? fwd : (dd <= 10 ? PR_SQUARE : 0);
    default:
        return 0;
    }
}

void determinism_test(uint16_t* p1, uint16_t* p2) {
    PracticeDriver& d = practice;
    PracticeFight& f = d.fight;
    if (d.round.keep_status != 1) {
        // Counts neutral frames in a row; a press on either pad starts again from 0.
        f.idle_frames = (*p1 == 0 && *p2 == 0) ? f.idle_frames + 1 : 0;
        return;
    }
    // The player faces the dummy: forward is toward its side.
    bool right = practice_read_view(d.addrs.fighter[0]).on_right;
    // The script is written for a player on the left, so on the right it is mirrored.
    uint16_t w = scripted_word(f.test_frame);
    *p1 = right ? practice_mirror(w) : w;
    *p2 = 0;
    f.previous_word = 0;
    f.test_frame++;
    if (f.test_frame % PR_LATER_TICKS == 0) {
        practice_log_places("places:");
        practice_log("test %u %u health %d %d", f.test_restores, f.test_frame,
                     static_cast<int>(practice_read_view(d.addrs.fighter[0]).health),
                     static_cast<int>(practice_read_view(d.addrs.fighter[1]).health));
    }
}

} // namespace

uint16_t practice_test_script_word(uint32_t t) {
    return scripted_word(t);
}
