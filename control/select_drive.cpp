/*
 * Drives the game's character select screen: it turns the fight's wanted characters, or a person's
 * live pick, into pad presses that walk the cursor and confirm. `fight_select_start` opens a
 * select and may hand over to `fight_pick_start`; `fight_pick_frame` then advances the pick until
 * the picker's record settles and `fight_peer_pick` knows the other side. Results are written to
 * `fight_spec`, which the confirm helpers read. `fight_pick` holds the pick's progress and
 * `fight_driver` the presses and walk counts, so a step that presses first checks that the
 * player's earlier press is over.
 */
#include "control/select_drive.h"

#include <chrono>
#include <cstdlib>

#include "control/df_addrs.h"
#include "control/df_startup.h"
#include "control/df_unit.h"
#include "control/driver.h"
#include "control/fight_files.h"
#include "control/game_probes.h"
#include "control/hud_identity.h"
#include "control/select_tables.h"
#include "control/sessions.h"
#include "host/process.h"
#include "netplay/match_setup.h"
#include "netplay/session.h"
#include "src/core/net_slots.h"
#include "src/platform/control_slots.h"
#include "src/platform/costumes.h"
#include "src/platform/guest_diag.h"
#include "src/platform/mode_manager.h"
#include "src/platform/session_glue.h"
#include "src/platform/unlocks.h"

// The state of one pick, wiped by `fight_pick_start`. Its results outlive the select screen,
// because `fight_log_fighters` compares them with the models the game really took.
PickState fight_pick;

namespace {

// The grid has three rows of twelve columns. While the boss is locked, row 0 counts as ten wide,
// because the walk leaves out its two end columns.
constexpr int32_t kGridWidth = 12, kRowZeroLockedWidth = 10, kRows = 3;
constexpr uint32_t kPickCountdownMs = 1000;
constexpr uint32_t kP1CostumeRepeat = 10, kP2CostumeEvery = 20;
constexpr int32_t kTrainingCopy = 19;

// A failed read or an empty pad gives 0, the same as no button pressed, so `fight_pick_frame`
// takes a lost pad for a release.
uint16_t host_buttons_of_local_pad() {
    NetLocalPad pad{};
    if (net_read_local_pad(&pad) < 0 || pad.len <= 0) return 0;
    return select_buttons_of_pad(static_cast<uint8_t>(pad.button[2]), static_cast<uint8_t>(pad.button[3]),
                                 static_cast<uint8_t>(pad.button[6]), static_cast<uint8_t>(pad.button[7]));
}

// The process id is mixed in so that two processes reading the same clock value still get
// different bits. These bits belong to one side only; the opponent learns the outcome through the
// pick exchange.
uint64_t performance_bits() {
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return t ^ (uint64_t{host_process_id()} * DF_GOLDEN);
}

// Scrambles 32 bits so that near inputs land far apart. Each step can be undone, so different
// inputs never give the same result, and 0 stays 0.
uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Rows are numbered by how Down moves through them, not by cell: cells 0 to 11 are row 1, 12 to 23
// row 2, and 24 upward row 0. `row_first` must keep the same order.
int row_of(int32_t cell) {
    return cell < 12 ? 1 : cell < 24 ? 2 : 0;
}
int32_t row_first(int row) {
    return row == 1 ? 0 : row == 2 ? 12 : 24;
}

// True for the side that is not the local player once netplay owns the pads. Before that it is
// false for both sides, even in a netplay-driven run, so both may be pressed from here.
bool pads_owned_elsewhere(int player) {
    return df_unit.netplay_driven && hook_netplay_owns_pads() &&
           hook_local_player() != static_cast<uint32_t>(player);
}

int32_t spec_character(int player) {
    return player == 0 ? fight_spec.p1 : fight_spec.p2;
}
int32_t& spec_character_ref(int player) {
    return player == 0 ? fight_spec.p1 : fight_spec.p2;
}
int32_t& spec_button_ref(int player) {
    return player == 0 ? fight_spec.b1 : fight_spec.b2;
}

void trace_press(int player, uint16_t buttons, uint32_t frame) {
    uint32_t r = df_addrs.select + static_cast<uint32_t>(player) * DF_SELECT_RECORD;
    fight_log("frame %u: P%d press 0x%04X (cell %u face %u state %02X, select state %u)", frame, player + 1,
              buttons, game_peek32(r + DF_SELECT_CELL), game_peek32(r + DF_SELECT_FACE),
              fight_record_state(player), fight_phase());
}

void hold_player_neutral(int player) {
    fight_set_held_pad(player, true, 0);
}

const char* cell_character_name(uint32_t cell) {
    bool boss = fight_boss_unlocked();
    if (cell == SELECT_RANDOM_CELL) return "?";
    if (cell == SELECT_BOSS_CELL) return boss ? fight_character_name(FIGHT_BOSS) : "?";
    if (cell > 34) return "?";
    return fight_character_name(select_character_of_cell(static_cast<int32_t>(cell), boss));
}

// Player 1's part while player 2 waits with its confirm: returns once it pressed or waits.
void settle_player_one(uint32_t frame, int picker) {
    FightDriverState& d = fight_driver;
    PickState& k = fight_pick;
    uint8_t s1 = fight_record_state(0);
    // One branch runs per call, and the caller has checked that neither player has a press active,
    // so nothing here cuts one short. Player 1 may need many calls to walk, confirm and pass the
    // costume choice before the last branch is reached.
    if (s1 == DF_RECORD_COSTUME) {
        fight_press(0, fight_spec.c1 == 2 ? DF_BUTTON_TRIANGLE : DF_BUTTON_CROSS, frame);
    } else if (s1 == DF_RECORD_CHOOSING) {
        int32_t cell = select_cell_of_character(fight_spec.p1, fight_boss_unlocked());
        if (cell >= 0 && fight_walk_cursor(0, cell, frame)) fight_press(0, fight_confirm_mask(0), frame);
    } else if (s1 >= DF_RECORD_SETTLED) {
        hud_set_name(0, nullptr);
        // Once armed, `fight_pick_frame` repeats the confirm by itself and no longer calls this
        // function. `last_button` is set because `take_settled_pick` works out the final button
        // from it.
        k.p2_confirm_armed = true;
        k.last_confirm_frame = frame;
        k.last_button = k.pending_p2_confirm;
        fight_press(picker, k.pending_p2_confirm, frame);
        fight_log(
            "frame %u: in-game select: P1 is settled (model 0x%X) -- player %d's confirm %s goes in now",
            frame, fight_record_model(0), picker + 1,
            select_button_name(select_button_index(k.pending_p2_confirm)));
    }
    (void)d;
}

// Folds 64 random bits and the frame number into 32, then takes the character from the remainder
// and the button from the quotient, so one draw serves both. With n = 36, x = 156 gives character
// 12 and q = 4, hence button 3. With the boss locked n is 35, which leaves out id 35.
void choose_random(uint32_t frame, int picker, uint16_t mask) {
    PickState& k = fight_pick;
    auto bits = fight_pick_peers.random_bits();
    uint32_t x = static_cast<uint32_t>(bits >> 32) ^ static_cast<uint32_t>(bits) ^ frame;
    x = mix(x);
    uint32_t n = fight_boss_unlocked() ? 36 : 35;
    k.chosen_character = static_cast<int32_t>(x % n);
    uint32_t q = x / n;
    // Characters 11 and 12 share one cell and the button tells them apart: 1 or 2 means 11, 3 or 4
    // means 12. A free draw of the button could therefore turn one into the other.
    k.chosen_button = k.chosen_character == 11   ? static_cast<int32_t>(1 + (q & 1))
                      : k.chosen_character == 12 ? static_cast<int32_t>(3 + (q & 1))
                                                 : static_cast<int32_t>(1 + (q & 3));
    fight_driver.walk[picker] = 0;
    hold_player_neutral(picker);
    hud_set_name(picker, "RANDOM");
    fight_log("frame %u: in-game select: Select -- random pick for player %d: %s with %s", frame, picker + 1,
              fight_character_name(k.chosen_character), select_button_name(k.chosen_button));
    k.last_pad = mask;
}

// The pick the game took from the picker's record (first frame after its choice).
void take_settled_pick(uint32_t frame, int picker) {
    PickState& k = fight_pick;
    uint32_t rec = df_addrs.select + static_cast<uint32_t>(picker) * DF_SELECT_RECORD;
    bool boss = fight_boss_unlocked();
    hold_player_neutral(picker);
    k.settled = true;
    k.last_confirm_frame = frame;
    k.final_cell = static_cast<int32_t>(game_peek32(rec + DF_SELECT_CELL));
    k.final_model = static_cast<int32_t>(game_peek32(rec + DF_SELECT_MODEL));
    k.final_button = select_button_index(k.last_button);
    // An unknown button becomes 3, so on the shared cell such a pick reads as character 12.
    if (k.final_button == 0) k.final_button = 3;
    int32_t c;
    int32_t cell = k.final_cell;
    if (cell == SELECT_BOSS_CELL)
        c = boss ? FIGHT_BOSS : -1;
    else if (cell == SELECT_RANDOM_CELL)
        c = boss ? SELECT_RANDOM_CHARACTER : -1;
    else if (cell == SELECT_SHARED_CELL)
        c = k.final_button == 3 || k.final_button == 4 ? 12 : 11;
    else if (cell < 0 || cell > 34)
        c = -1;
    else
        c = select_character_of_cell(cell, boss);
    int32_t m = select_model_character(k.final_model);
    bool random_cell = cell == SELECT_RANDOM_CELL && boss;
    // A cell that names no character falls back to the model, and an unknown model to the
    // character the spec already had.
    if (c < 0) c = m >= 0 ? m : spec_character(picker);
    // The random cell cannot be sent as it is, because `fight_peer_pick` accepts only the cell
    // that belongs to the character. The pick is rewritten as that cell, with the button the model
    // tells if it tells one.
    if (random_cell) {
        int32_t b = select_model_button(c, k.final_model);
        int32_t shown = b != 0 ? b : k.final_button;
        fight_log("frame %u: in-game select: the random cell gave %s (model 0x%X): sent as cell %d with %s",
                  frame, fight_character_name(c), k.final_model, select_cell_of_character(c, boss),
                  select_button_name(shown));
        if (b != 0) k.final_button = b;
        k.final_cell = select_cell_of_character(c, boss);
    }
    if (m != c)
        fight_log("frame %u: in-game select: cell %d gives %s, model 0x%X says %s (model table?) -- the cell "
                  "counts",
                  frame, k.final_cell, fight_character_name(c), k.final_model,
                  m >= 0 ? fight_character_name(m) : "?");
    k.final_character = c;
    spec_character_ref(picker) = c;
    spec_button_ref(picker) = k.final_button;
    double waited = static_cast<double>(fight_now_ms() - k.start_tick) / 1000.0;
    fight_log("frame %u: in-game select: player %d picked %s with %s (cell %d, model 0x%X) after %.1f s%s",
              frame, picker + 1, fight_character_name(c), select_button_name(k.final_button), k.final_cell,
              k.final_model, waited, k.chosen_character >= 0 ? " (by the driver)" : "");
    // Published last, when the character, cell and button have their final values; a word sent
    // earlier could still name the random cell.
    if (k.exchange)
        fight_pick_peers.set_pick(k.key, pick_key_encode(c, k.final_cell, k.final_button, k.final_model));
}

} // namespace

// The pick code reaches the network, the local pad and the random source through this table, so an
// entry can be replaced without touching the logic.
PickPeers fight_pick_peers = {net_set_pick, net_peer_pick, host_buttons_of_local_pad, performance_bits};

bool fight_boss_unlocked() {
    return game_boss_unlocked() != 0;
}

// Starts a press and returns at once; the release and free frames are only stored here. A new
// press replaces one still active, so callers that must not cut it short test `active` first.
// Players other than 0 and 1 are ignored.
void fight_press(int player, uint16_t buttons, uint32_t frame) {
    if (player != 0 && player != 1) return;
    fight_driver.press[player] = {buttons, frame + DF_PRESS_RELEASE, frame + DF_PRESS_FREE, true};
    fight_set_held_pad(player, true, buttons);
    if (df_config.trace) trace_press(player, buttons, frame);
}

// Clears only the active flags. The pads keep what they were last told to hold, which is why
// `fight_hold_neutral` also sets both to 0.
void fight_press_stop_all() {
    fight_driver.press[0].active = false;
    fight_driver.press[1].active = false;
}

// May be called again and again: the log line and `neutral_frame` belong to the first call, so the
// timing in `fight_skip_presses` does not slide. The decision is recorded even when the `hold`
// option is off.
void fight_hold_neutral(uint32_t frame, const char* reason) {
    FightDriverState& d = fight_driver;
    if (df_config.hold) {
        fight_press_stop_all();
        fight_set_held_pad(0, true, 0);
        fight_set_held_pad(1, true, 0);
        if (!d.decided) fight_log("frame %u: pads held neutral (%s)", frame, reason);
    }
    if (!d.decided) d.neutral_frame = frame;
    d.decided = true;
}

void fight_skip_presses(uint32_t frame) {
    const FightDriverState& d = fight_driver;
    if (!df_config.skip || !d.decided || fight_mode_manager_mode() != MODE_FIGHT ||
        fight_mode_manager_next() == MODE_SELECT)
        return;
    // If `frame` were below `neutral_frame` this would wrap to a huge number, but the first test
    // below then returns before a press. Otherwise presses fall on multiples of `DF_SKIP_EVERY`,
    // counted from the neutral frame.
    uint32_t s = frame - d.neutral_frame;
    if (frame < d.neutral_frame + DF_SKIP_AFTER || s % DF_SKIP_EVERY != 0 || d.press[0].active ||
        d.press[1].active)
        return;
    for (int p = 0; p < 2; p++)
        if (!pads_owned_elsewhere(p)) fight_press(p, df_config.skip_button, frame);
}

// A side whose pad netplay owns is not waited for; each other side must be in the choosing state.
bool fight_select_ready() {
    if (fight_mode_manager_mode() != MODE_SELECT || fight_phase() < DF_SELECT_PHASE_LIVE) return false;
    for (int p = 0; p < 2; p++)
        if (!pads_owned_elsewhere(p) && fight_record_state(p) != DF_RECORD_CHOOSING) return false;
    return true;
}

// Gives the next single step, not the whole path; the caller asks again after each press. Callers
// rule out equal cells first, since that case would still answer Right. In one row the shorter way
// round wins and a tie goes right: from cell 0 to 11, left is 1 step and right is 11, so the
// answer is Left.
uint16_t fight_walk_direction(int32_t current, int32_t target, bool boss) {
    int rc = row_of(current), rt = row_of(target);
    int32_t cc = current - row_first(rc), ct = target - row_first(rt);
    if (rc == rt) {
        int32_t width = rc == 0 && !boss ? kRowZeroLockedWidth : kGridWidth;
        int32_t from = cc, to = ct;
        // With the boss locked the usable columns 1 to 10 are shifted to 0 to 9 so that the wrap
        // works modulo 10. From cell 34 to 25 that is 9 to 0: left 9, right 1, so the cursor goes
        // Right.
        if (rc == 0 && !boss) {
            from -= 1;
            to -= 1;
        }
        int32_t left = ((from + width - to) % width + width) % width;
        int32_t right = ((to + width - from) % width + width) % width;
        return left < right ? DF_BUTTON_LEFT : DF_BUTTON_RIGHT;
    }
    // Columns 0 and 11 have no usable cell in the locked row 0, so the cursor first steps inward
    // before it changes row.
    if (!boss && rt == 0) {
        if (cc == 0) return DF_BUTTON_RIGHT;
        if (cc == kGridWidth - 1) return DF_BUTTON_LEFT;
    }
    // Rows wrap modulo three: from row 2 to row 0 the difference -2 becomes 1, which is Down, and
    // from row 1 to row 0 it becomes 2, which is Up.
    return ((rt - rc) % kRows + kRows) % kRows == 1 ? DF_BUTTON_DOWN : DF_BUTTON_UP;
}

// True only when the cursor is on the target. Arrival is tested before the active press, so true
// can come while the last press is still running.
bool fight_walk_cursor(int player, int32_t target, uint32_t frame) {
    FightDriverState& d = fight_driver;
    auto current = static_cast<int32_t>(fight_record_cell(player));
    if (current == target) return true;
    if (d.press[player].active) return false;
    // Counts tries, not frames, since calls during a press return earlier. At the limit it logs
    // once and then stays silent without pressing, so a new walk needs `walk` set back to 0.
    uint32_t attempts = d.walk[player]++;
    if (attempts < DF_WALK_GIVE_UP) {
        if (current < 0 || current >= SELECT_CELLS) return false;
        fight_press(player, fight_walk_direction(current, target, fight_boss_unlocked()), frame);
    } else if (attempts == DF_WALK_GIVE_UP) {
        fight_log("player %d: cannot reach cell %d from %d, giving up", player + 1, target, current);
    }
    return false;
}

// Depends on nothing but its arguments, so both sides get the same stage from the same seed and
// match count. The added 1 lets the first match, counter 0, change the seed too.
uint32_t fight_stage_mix(uint32_t seed, uint32_t match_counter) {
    return mix(seed ^ ((match_counter + 1) * DF_GOLDEN));
}

// Fills in the stage only while the spec's is negative. When no seed is to be had it leaves the
// stage negative, so a later call can try again.
void fight_random_stage(bool force) {
    if (fight_spec.stage >= 0 || !df_unit.netplay_driven ||
        (df_unit.persistent && !fight_driver.session_active))
        return;
    NetEnvText v = net_getenv("QV_NET_SEED");
    uint32_t seed = v && !v.text.empty() ? net_parse_auto_u32(v.c_str()) : 0;
    // Zero means no seed, whether the variable is missing, empty or 0. Unless forced, the hook is
    // asked only once netplay owns the pads.
    if (seed == 0) {
        if (!force && !hook_netplay_owns_pads()) return;
        seed = hook_random_stage();
        if (seed == 0) return;
    }
    uint32_t x = fight_stage_mix(seed, fight_driver.match_counter);
    fight_spec.stage = static_cast<int32_t>(x % DF_RANDOM_STAGES) + DF_RANDOM_STAGE_FIRST;
    fight_log("stage: random -> %d (from the shared seed, match %u)", fight_spec.stage,
              fight_driver.match_counter + 1);
}

// Characters 11 and 12 need defaults of their own because the confirm button decides which of the
// two the shared cell gives.
uint16_t fight_default_confirm(int32_t character) {
    if (character == 12) return df_config.alt_button;
    if (character == 11) return DF_BUTTON_SQUARE;
    return DF_BUTTON_CROSS;
}

uint16_t fight_confirm_mask(int player) {
    int32_t b = player == 0 ? fight_spec.b1 : fight_spec.b2;
    return b != 0 ? select_button_mask(b) : fight_default_confirm(spec_character(player));
}

// The flags, walks and presses of the last select are cleared before anything else can press. If a
// live pick starts, the function ends there, and `fight_pick_frame` enters the select state later
// with the picked characters and buttons.
void fight_select_start(uint32_t frame) {
    FightDriverState& d = fight_driver;
    d.walk[0] = d.walk[1] = 0;
    d.result_taken = d.decided = false;
    d.fresh_select = false;
    d.no_cell[0] = d.no_cell[1] = 0;
    fight_press_stop_all();
    fight_random_stage(false);
    bool boss = fight_boss_unlocked();
    int32_t chars[2] = {fight_spec.p1, fight_spec.p2}, colours[2] = {fight_spec.c1, fight_spec.c2};
    for (int p = 0; p < 2; p++)
        fight_log("player %d: %s (id %d) -> cell %d, color %d", p + 1, fight_character_name(chars[p]),
                  chars[p], select_cell_of_character(chars[p], boss), colours[p]);
    fight_log("stage %d, rounds %d", fight_spec.stage, fight_spec.rounds);
    game_costume_table_send(frame, fight_costume_mode());
    if (fight_spec.pick > 0 && !df_unit.replay && fight_pick_start(frame)) return;
    for (int p = 0; p < 2; p++) {
        int32_t& b = spec_button_ref(p);
        // A player who keeps the same character and names no button gets the previous fight's
        // button again.
        if (b == 0 && chars[p] == d.previous_character[p] && d.previous_button[p] != 0)
            b = d.previous_button[p];
        // On the shared cell these buttons would give the other character, so they are dropped to
        // 0 and `fight_confirm_mask` uses the default.
        if ((chars[p] == 11 && (b == 3 || b == 4)) || (chars[p] == 12 && (b == 1 || b == 2))) {
            fight_log("player %d: %s cannot be confirmed with %s -- the default button", p + 1,
                      fight_character_name(chars[p]), select_button_name(b));
            b = 0;
        }
    }
    fight_set_state(FS_SELECT, "select", frame);
}

// False tells `fight_select_start` to go on with the characters already in the spec. That happens
// when picks would have to be exchanged but the lockstep already owns the pads.
bool fight_pick_start(uint32_t frame) {
    bool exchange = df_unit.netplay_driven && !(df_unit.persistent && !fight_driver.session_active);
    if (exchange && hook_netplay_owns_pads()) {
        fight_log("frame %u: in-game select: the lockstep runs (not paused) -- the line's characters instead",
                  frame);
        return false;
    }
    PickState& k = fight_pick;
    k = PickState{};
    k.used = true;
    k.exchange = exchange;
    const char* suffix = "";
    if (exchange) {
        uint32_t local = hook_local_player();
        k.picker = local <= 1 ? static_cast<int>(local) : 0;
    } else {
        k.picker = 0;
        suffix = " (no netplay: the other side keeps the line's character)";
    }
    k.seconds = static_cast<uint32_t>(fight_spec.pick);
    // Taken from the session's fight count, so both sides must agree on that count to find each
    // other's word.
    k.key = (fight_driver.session_fights + 1) | DF_PICK_KEY_TAG;
    fight_driver.model[0] = fight_driver.model[1] = -1;
    fight_log(
        "frame %u: in-game select: player %d picks on the select screen (%u s, else %s), exchange key %08X%s",
        frame, k.picker + 1, k.seconds, fight_character_name(spec_character(k.picker)), k.key, suffix);
    fight_set_state(FS_PICK, "pick", frame);
    return true;
}

// Takes one step per call in a fixed order: wait for the screen, finish a held-back confirm,
// follow the person or drive the chosen character, then read what the game accepted. The early
// returns keep these steps from pressing over each other.
void fight_pick_frame(uint32_t frame) {
    FightDriverState& d = fight_driver;
    PickState& k = fight_pick;
    int P = k.picker;
    uint32_t rec = df_addrs.select + static_cast<uint32_t>(P) * DF_SELECT_RECORD;
    uint8_t s = fight_record_state(P);
    uint64_t now = fight_now_ms();
    bool boss = fight_boss_unlocked();
    if (!k.screen_live) {
        if (fight_mode_manager_mode() != MODE_SELECT || s != DF_RECORD_CHOOSING ||
            fight_phase() < DF_SELECT_PHASE_LIVE) {
            if ((frame - d.state_frame) % DF_SELECT_WAIT_LOG == 0 && frame != d.state_frame)
                fight_log("frame %u: in-game select: waiting for the select screen (mode %u, select state "
                          "%u, record "
                          "%02X; %s)",
                          frame, static_cast<uint32_t>(fight_mode_manager_mode()), fight_phase(), s,
                          fight_reader_status().c_str());
            return;
        }
        k.screen_live = true;
        // The countdown and the opponent's time limit both run from here, so time spent loading
        // the screen costs the player nothing.
        k.start_tick = now;
        fight_set_held_pad(0, true, 0);
        fight_set_held_pad(1, true, 0);
        hud_write_identity(fight_spec, frame);
        hud_save_names();
        uint32_t cell = game_peek32(rec + DF_SELECT_CELL);
        fight_log("frame %u: in-game select: the select screen is live, player %d's cursor at cell %u (%s)%s",
                  frame, P + 1, cell, cell_character_name(cell),
                  boss ? " -- Morvane and the random cell offered" : "");
        k.last_record_state = s;
    }
    if (s != k.last_record_state) {
        fight_log("frame %u: in-game select: player %d's record state %02X -> %02X (word %08X)", frame, P + 1,
                  k.last_record_state, s, game_peek32(rec + DF_SELECT_STATE));
        k.last_record_state = s;
    }
    if (k.pending_p2_confirm != 0 && s == DF_RECORD_CHOOSING) {
        // Still choosing after an armed confirm means the game has not taken it, so it is pressed
        // again, at least `DF_P2_CONFIRM_EVERY` frames after the last one.
        if (k.p2_confirm_armed) {
            if (!d.press[P].active && frame >= k.last_confirm_frame + DF_P2_CONFIRM_EVERY) {
                k.last_confirm_frame = frame;
                fight_press(P, k.pending_p2_confirm, frame);
            }
            return;
        }
        if (d.press[0].active || d.press[1].active) return;
        hold_player_neutral(P);
        // Player 1 is not moved until the opponent's pick is known, because `settle_player_one`
        // walks to the character that pick writes into the spec.
        if (!fight_peer_pick(frame)) {
            hud_set_name(1 - P, "PICKING...");
            return;
        }
        settle_player_one(frame, P);
        return;
    }
    if (s == DF_RECORD_CHOOSING) {
        if (k.chosen_character == -1) {
            uint64_t elapsed = now - k.start_tick;
            if (elapsed >= uint64_t{k.seconds} * kPickCountdownMs) {
                k.chosen_character = spec_character(P);
                // 0 stands for no chosen button, so the character's default confirm is used below.
                k.chosen_button = 0;
                d.walk[P] = 0;
                hold_player_neutral(P);
                hud_set_name(P, "TIME UP");
                fight_log("frame %u: in-game select: no pick within %u s -- %s (the launcher's character) "
                          "for player %d",
                          frame, k.seconds, fight_character_name(k.chosen_character), P + 1);
            } else {
                // Rounds up to whole seconds: with 10 s allowed, 0 ms elapsed shows 10, 1000 ms
                // shows 9 and 9999 ms shows 1. Zero is never shown, as the timeout branch takes
                // over.
                auto c = static_cast<int32_t>(
                    (uint64_t{k.seconds} * kPickCountdownMs - elapsed + kPickCountdownMs - 1) /
                    kPickCountdownMs);
                if (c != k.last_countdown) {
                    char text[24];
                    std::snprintf(text, sizeof text, "CHOOSE  %d", c);
                    hud_set_name(P, text);
                    k.last_countdown = c;
                }
                uint16_t mask = fight_pick_peers.host_buttons();
                // The pad must be seen empty once before it counts. A button still held from an
                // earlier screen would otherwise confirm at once.
                if (!k.released) {
                    hold_player_neutral(P);
                    if (mask != 0) return;
                    k.released = true;
                }
                if ((mask & DF_BUTTON_SELECT) && !(k.last_pad & DF_BUTTON_SELECT)) {
                    choose_random(frame, P, mask);
                    return;
                }
                k.last_pad = mask;
                uint32_t cell = game_peek32(rec + DF_SELECT_CELL);
                if (df_config.trace && cell != k.last_cell)
                    fight_log("frame %u: in-game select: cursor at cell %d", frame, cell);
                k.last_cell = cell;
                bool fresh = false;
                // Only one confirm button is followed at a time. Others are ignored until it is
                // let go, and if several go down together the lowest index wins; `fresh` is true
                // only in the frame a button is taken up.
                if (k.held_button && !(mask & k.held_button)) k.held_button = 0;
                if (!k.held_button) {
                    for (int32_t i = 1; i <= SELECT_BUTTONS; i++)
                        if (mask & select_button_mask(i)) {
                            k.held_button = select_button_mask(i);
                            fresh = true;
                            break;
                        }
                }
                k.last_button = k.held_button ? k.held_button : k.last_button;
                // Player 2's confirm is kept back while player 1's record is unsettled. The pad
                // goes neutral, so the cursor stays on the chosen cell until the confirm is sent.
                if (P == 1 && fresh && fight_record_state(0) < DF_RECORD_SETTLED) {
                    k.pending_p2_confirm = k.held_button;
                    k.ready_tick = now;
                    hold_player_neutral(P);
                    hud_set_name(1, "READY");
                    int32_t ch = select_character_of_cell(static_cast<int32_t>(cell), boss);
                    fight_log("frame %u: in-game select: player 2 chose cell %d (%s) with %s -- confirmed "
                              "once P1's pick "
                              "is in",
                              frame, cell,
                              ch == SELECT_RANDOM_CHARACTER ? "the random cell" : fight_character_name(ch),
                              select_button_name(select_button_index(k.held_button)));
                    return;
                }
                // Only the followed button and the directions reach the game; Select is used up
                // here for the random pick.
                fight_set_held_pad(P, true, static_cast<uint16_t>(k.held_button | (mask & DF_DPAD)));
                return;
            }
        }
        if (k.chosen_character < 0 || d.press[P].active) return;
        if (k.chosen_character > 35 || (k.chosen_character == 35 && !boss)) return;
        int32_t cell = select_cell_of_character(k.chosen_character, boss);
        if (!fight_walk_cursor(P, cell, frame)) return;
        uint16_t button = k.chosen_button != 0 ? select_button_mask(k.chosen_button)
                                               : fight_default_confirm(k.chosen_character);
        k.last_button = button;
        // Player 1's confirm goes straight in. Player 2's does so only when player 1's record
        // state is above 11; otherwise it becomes the pending confirm handled near the top.
        if (P == 0 || fight_record_state(0) > 11) {
            fight_press(P, button, frame);
        } else if (k.pending_p2_confirm == 0) {
            k.pending_p2_confirm = button;
            k.ready_tick = now;
            fight_log("frame %u: in-game select: player 2's pick %s with %s waits for P1's", frame,
                      fight_character_name(k.chosen_character),
                      select_button_name(select_button_index(button)));
        }
        return;
    }
    // The record has left the choosing state, so the game has taken a pick. It is read once,
    // before the costume state is dealt with.
    if (!k.settled) take_settled_pick(frame, P);
    if (s == DF_RECORD_SETTLED || s == DF_RECORD_DONE || s == DF_RECORD_DONE_LATE) {
        k.ready_tick = now;
        hud_set_name(P, nullptr);
        fight_set_state(FS_PICK_WAIT, "pick_wait", frame);
        // The opponent's pick may already be here, and then the wait state is left in the same
        // call. The walk counts are cleared so that tries spent on the pick do not count towards
        // giving up later.
        if (fight_peer_pick(frame)) {
            hud_restore_names();
            d.walk[0] = d.walk[1] = 0;
            fight_set_state(FS_SELECT, "select", frame);
        } else {
            hud_set_name(1 - P, "PICKING...");
        }
        return;
    }
    // While the costume choice is open, Cross goes in 10, 30, 50 and so on frames after the pick
    // was taken, unless a press is still active.
    if (s == DF_RECORD_COSTUME && !d.press[P].active && frame >= k.last_confirm_frame + kP1CostumeRepeat &&
        (frame - k.last_confirm_frame) % kP2CostumeEvery == kP1CostumeRepeat)
        fight_press(P, DF_BUTTON_CROSS, frame);
}

// True once the other side's character is settled, and it stays true on later calls. The
// opponent's character and button are written to the spec before that.
bool fight_peer_pick(uint32_t frame) {
    PickState& k = fight_pick;
    if (k.peer_received || k.no_netplay) return true;
    int other = 1 - k.picker;
    uint64_t now = fight_now_ms();
    if (k.exchange) {
        uint32_t word = 0;
        if (fight_pick_peers.peer_pick(k.key, &word)) {
            PickWord w = pick_key_decode(word);
            bool boss = fight_boss_unlocked();
            // The word must name an offered character and that character's own cell. A boss pick
            // is therefore refused while the boss is locked here, and the wait goes on until the
            // time limit.
            bool ok = w.valid && w.character < (boss ? 36 : 35) &&
                      w.cell == select_cell_of_character(w.character, boss);
            if (ok) {
                spec_character_ref(other) = w.character;
                spec_button_ref(other) = w.button;
                k.peer_received = true;
                k.peer_model = w.model;
                fight_log("frame %u: in-game select: player %d (the opponent) picked %s with %s (model "
                          "0x%X); waited %.1f s",
                          frame, other + 1, fight_character_name(w.character), select_button_name(w.button),
                          w.model, static_cast<double>(now - k.ready_tick) / 1000.0);
                fight_driver.walk[other] = 0;
                return true;
            }
            if (!k.bad_peer_logged) {
                k.bad_peer_logged = true;
                fight_log("frame %u: in-game select: the opponent's pick %08X makes no sense -- waiting for "
                          "another",
                          frame, word);
            }
        }
        uint32_t limit = k.seconds + DF_PEER_GRACE_S;
        // Measured from the moment the screen went live, not from the local pick. The flag makes
        // the session fail only once, though the function keeps returning false.
        if (!k.peer_timed_out && now - k.start_tick > uint64_t{limit} * 1000) {
            k.peer_timed_out = true;
            fight_log(
                "frame %u: in-game select: no pick came from the opponent within %u s -- the session ends",
                frame, limit);
            char text[96];
            std::snprintf(text, sizeof text, "no pick came from the opponent within %u s", limit);
            hook_session_fail("peer_stalled", text);
        }
        return false;
    }
    // Without netplay the other side keeps its character, and a cleared button makes
    // `fight_confirm_mask` use the default.
    spec_button_ref(other) = 0;
    k.no_netplay = true;
    fight_log("frame %u: in-game select: no netplay -- player %d plays %s (the line's character)", frame,
              other + 1, fight_character_name(spec_character(other)));
    fight_driver.walk[other] = 0;
    return true;
}

// Empty when each rule has its default. Otherwise the health part is added in each case, with the
// handicap words read from the game's memory at the time of the call.
std::string fight_rules_text() {
    const FightRules& r = fight_spec.rules;
    if (!r.training && !r.skip_after_round && !r.skip_intro && r.life1 == FIGHT_LIFE_DEFAULT &&
        r.life2 == FIGHT_LIFE_DEFAULT)
        return "";
    std::string t;
    if (r.training) t += ", training (endless health, no timer, SELECT held 1 s gives up)";
    if (r.skip_after_round) t += ", agreed automatic after-round skip";
    if (r.skip_intro) t += ", intros skipped";
    char buf[96];
    std::snprintf(buf, sizeof buf, ", health P1 %d %% / P2 %d %% (handicap words %u / %u)", r.life1, r.life2,
                  game_peek32(df_addrs.life[0]), game_peek32(df_addrs.life[1]));
    return t + buf;
}

std::string fight_plays_text() {
    char buf[128];
    uint32_t w1 = game_peek32(df_addrs.character_word),
             w2 = game_peek32(df_addrs.character_word + DF_CHARACTER_WORD_P2);
    std::snprintf(buf, sizeof buf, "P%d plays 0x%X%s, P%d plays 0x%X%s", 1, w1,
                  fight_spec.p1 == kTrainingCopy ? " (Tessaly's copy)" : "", 2, w2,
                  fight_spec.p2 == kTrainingCopy ? " (Tessaly's copy)" : "");
    return buf;
}

void fight_log_fighters(uint32_t frame) {
    FightDriverState& d = fight_driver;
    PickState& k = fight_pick;
    d.model[0] = static_cast<int32_t>(fight_record_model(0));
    d.model[1] = static_cast<int32_t>(fight_record_model(1));
    fight_log("frame %u: fighters: P1 %s with %s (model 0x%X), P2 %s with %s (model 0x%X)%s; %s", frame,
              fight_character_name(fight_spec.p1), select_button_name(fight_spec.b1), d.model[0],
              fight_character_name(fight_spec.p2), select_button_name(fight_spec.b2), d.model[1],
              k.used ? " (in-game select)" : "", fight_plays_text().c_str());
    if (!k.used) return;
    // Cleared so that the comparisons below run once per pick. They only log a difference and
    // change nothing.
    k.used = false;
    if (fight_spec.p1 == fight_spec.p2)
        fight_log("frame %u: in-game select: mirror match: P1 model 0x%X, P2 model 0x%X", frame, d.model[0],
                  d.model[1]);
    int P = k.picker, other = 1 - P;
    if (k.settled && d.model[P] != k.final_model)
        fight_log("frame %u: PICK MISMATCH: player %d's side has model 0x%X, picked 0x%X", frame, P + 1,
                  d.model[P], k.final_model);
    // The opponent's model is compared by its low byte alone: 0x113 here matches 0x13 from the
    // other side.
    if (k.peer_received && (d.model[other] & 0xFF) != k.peer_model)
        fight_log("frame %u: PICK MISMATCH: player %d's side has model 0x%X here, 0x%X on the opponent's PC",
                  frame, other + 1, d.model[other], k.peer_model);
}
