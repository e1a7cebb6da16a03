/*
 * Packs the driver's fight-time state into a fixed run of 32-bit words, followed by the length and
 * bytes of the per-frame unit's own block, and later puts both back. Saving works only while the
 * unit is armed and the driver is in fight or over, and restoring demands the same of the block.
 * The restore path compares the block with the current fight line and checks the nested unit block
 * before it writes anything, so a rejected block leaves the state as it was. Field order in the
 * save must match the offsets that the restore reads by.
 */
#include "control/driver_checkpoint.h"

#include "control/df_unit.h"
#include "control/driver.h"
#include "control/driver_state.h"
#include "control/fight_line.h"
#include "src/platform/mode_manager.h"

namespace {

constexpr uint32_t kManagerDataFrom = 0x10000000, kManagerDataTo = 0x10760000;
constexpr uint32_t kManagerHeapFrom = 0x40000000, kManagerHeapTo = 0x45EFFF00;
constexpr uint32_t kButtonsMax = 0xFFFF, kScoreLimit = 256, kUnitLengthAt = 136;

// Appends to `out`, lowest byte first by shifting, so the result doesn't depend on the host's byte
// order: 0x0201 gives 01 02 00 00.
void put(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte is widened before its shift, which keeps a high top byte out of signed arithmetic.
// There is no bounds check, so callers must test the size first.
uint32_t get(const uint8_t* p, size_t at) {
    return uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) | (uint32_t{p[at + 3]} << 24);
}

// Brings back negative values stored through `u`: 0xFFFFFFFE reads as -2, the "none yet" winner.
int32_t get_signed(const uint8_t* p, size_t at) {
    return static_cast<int32_t>(get(p, at));
}

uint32_t u(int32_t v) {
    return static_cast<uint32_t>(v);
}

// Accepts zero, or a 4-byte aligned address within one of the two ranges, both ends included.
bool manager_address_ok(uint32_t a) {
    if (a == 0) return true;
    if (a % 4) return false;
    return (a >= kManagerDataFrom && a <= kManagerDataTo) || (a >= kManagerHeapFrom && a <= kManagerHeapTo);
}

// Array position is the bit number, so the order here must match `set_flags` and DriverFlag. For
// example, fight_started and decided alone give 2 + 4 = 6.
uint32_t flags_of(const FightDriverState& d) {
    const bool bits[] = {d.result_taken,    d.fight_started,           d.decided,         d.intro_hold,
                         d.result_available, d.end_on_prediction,      d.lockstep_pause_requested,
                         d.fight_mode_seen,  d.loading_entered,        d.cover_latch};
    uint32_t f = 0;
    // `sizeof bits` serves as the element count because a bool takes one byte here; the pointer
    // array in `set_flags` needs the division.
    for (uint32_t i = 0; i < sizeof bits; i++)
        f |= bits[i] ? 1u << i : 0;
    return f;
}

void set_flags(FightDriverState& d, uint32_t f) {
    bool* bits[] = {&d.result_taken,     &d.fight_started,     &d.decided,
                    &d.intro_hold,       &d.result_available,  &d.end_on_prediction,
                    &d.lockstep_pause_requested, &d.fight_mode_seen, &d.loading_entered,
                    &d.cover_latch};
    for (uint32_t i = 0; i < sizeof bits / sizeof bits[0]; i++)
        *bits[i] = (f >> i) & 1;
}

// The block's field offsets, in the order capture writes them.
enum Field : size_t {
    // Two-player fields hold two adjacent words, so player 1's previous character sits at 72 + 4 =
    // 76. Moving or adding a field changes the stored layout and the offsets after it.
    F_VERSION = 0, F_MATCHES = 4, F_SESSION_FIGHTS = 8, F_STATE = 12, F_STATE_FRAME = 16, F_START_FRAME = 20,
    F_NEUTRAL_FRAME = 24, F_FLAGS = 28, F_RULES = 32, F_P1 = 36, F_P2 = 40, F_B1 = 44, F_B2 = 48, F_STAGE = 52,
    F_ROUNDS = 56, F_WINNER = 60, F_SCORE1 = 64, F_SCORE2 = 68, F_PREV_CHAR = 72, F_PREV_BUTTON = 80,
    F_MODEL = 88, F_NO_CELL = 96, F_PRESS_BUTTONS = 104, F_PRESS_RELEASE = 112, F_PRESS_FREE = 120,
    F_PRESS_ACTIVE = 128,
};

} // namespace

// Appends to `out` without clearing it, and writes six words, which is UNIT_BLOCK_BYTES.
bool fight_unit_block_save(std::vector<uint8_t>* out) {
    const DfUnit& u = df_unit;
    put(out, UNIT_BLOCK_VERSION);
    put(out, u.frame.load());
    put(out, fight_mode_manager_address());
    put(out, u.probe_mode);
    put(out, u.probe_next);
    put(out, u.probe_object);
    return true;
}

bool fight_unit_block_restore(const uint8_t* p, size_t size, bool apply) {
    // The size is tested first, so the reads that follow stay within the 24 bytes.
    if (size != UNIT_BLOCK_BYTES || get(p, 0) != UNIT_BLOCK_VERSION || !manager_address_ok(get(p, 8))) return false;
    if (!apply) return true;
    DfUnit& u = df_unit;
    u.frame.store(get(p, 4));
    fight_mode_manager_set(get(p, 8));
    u.probe_mode = get(p, 12);
    u.probe_next = get(p, 16);
    u.probe_object = get(p, 20);
    return true;
}

// Builds in a local vector and moves it into `out` at the end, replacing earlier contents.
bool fight_driver_block_save(std::vector<uint8_t>* out) {
    const FightDriverState& d = fight_driver;
    if (!df_unit.armed || (d.state != FS_FIGHT && d.state != FS_OVER)) return false;
    const FightSpec& s = fight_spec;
    std::vector<uint8_t> b;
    for (uint32_t v : {DRIVER_BLOCK_VERSION, d.match_counter, d.session_fights, d.state, d.state_frame,
                       d.fight_start_frame, d.neutral_frame, flags_of(d), fight_rules_word_of(d.rules_in_progress),
                       u(s.p1), u(s.p2), u(s.b1), u(s.b2), u(s.stage), u(s.rounds), u(d.last_winner), d.last_score[0],
                       d.last_score[1], u(d.previous_character[0]), u(d.previous_character[1]),
                       u(d.previous_button[0]), u(d.previous_button[1]), u(d.model[0]), u(d.model[1]), d.no_cell[0],
                       d.no_cell[1]})
        put(&b, v);
    // Press slots are stored field by field, both players at a time, not slot by slot.
    for (int p = 0; p < 2; p++)
        put(&b, d.press[p].buttons);
    for (int p = 0; p < 2; p++)
        put(&b, d.press[p].release_frame);
    for (int p = 0; p < 2; p++)
        put(&b, d.press[p].free_frame);
    for (int p = 0; p < 2; p++)
        put(&b, d.press[p].active ? 1 : 0);
    std::vector<uint8_t> unit;
    fight_unit_block_save(&unit);
    // This length word lands at offset 136 and completes the 140-byte fixed part; with the 24-byte
    // unit block the total is 164.
    put(&b, static_cast<uint32_t>(unit.size()));
    b.insert(b.end(), unit.begin(), unit.end());
    *out = std::move(b);
    return true;
}

bool fight_driver_block_restore(const uint8_t* p, size_t size, bool apply) {
    if (!p || size < DRIVER_BLOCK_BYTES) return false;
    uint32_t n = get(p, kUnitLengthAt);
    // Added in 64 bits, since a huge `n` would wrap in 32: 140 + 0xFFFFFFFF would come out as 139.
    if (uint64_t{DRIVER_BLOCK_BYTES} + n != size) return false;
    // Ten flags fill bits 0 to 9, so a value of 1024 or more has a bit that no flag owns.
    if (get(p, F_VERSION) != DRIVER_BLOCK_VERSION || get(p, F_FLAGS) >= DRIVER_FLAGS_LIMIT) return false;
    uint32_t state = get(p, F_STATE);
    if (!df_unit.armed || (state != FS_FIGHT && state != FS_OVER)) return false;
    // Fight line values are only compared, never restored: the block must belong to the fight
    // already set up.
    const FightSpec& s = fight_spec;
    if (get_signed(p, F_STAGE) != s.stage || get_signed(p, F_ROUNDS) != s.rounds) return false;
    int32_t winner = get_signed(p, F_WINNER);
    if (winner < FIGHT_WINNER_NONE_YET || winner > 1) return false;
    if (get(p, F_RULES) != fight_rules_word_of(s.rules)) return false;
    // A dry run of the nested block, so the apply call below can't fail halfway through a restore.
    if (!fight_unit_block_restore(p + DRIVER_BLOCK_BYTES, n, false)) return false;
    for (size_t player = 0; player < 2; player++) {
        // Buttons are narrowed to 16 bits on restore, so larger values are refused here rather
        // than cut off.
        if (get(p, F_PRESS_ACTIVE + 4 * player) > 1 || get(p, F_PRESS_BUTTONS + 4 * player) > kButtonsMax) return false;
        if (get(p, F_SCORE1 + 4 * player) >= kScoreLimit) return false;
    }
    if (get_signed(p, F_P1) != s.p1 || get_signed(p, F_B1) != s.b1) return false;
    if (get_signed(p, F_P2) != s.p2 || get_signed(p, F_B2) != s.b2) return false;
    if (!apply) return true;
    fight_unit_block_restore(p + DRIVER_BLOCK_BYTES, n, true);
    FightDriverState& d = fight_driver;
    d.match_counter = get(p, F_MATCHES);
    d.session_fights = get(p, F_SESSION_FIGHTS);
    d.state = state;
    d.state_frame = get(p, F_STATE_FRAME);
    d.fight_start_frame = get(p, F_START_FRAME);
    d.neutral_frame = get(p, F_NEUTRAL_FRAME);
    d.rules_in_progress = fight_rules_decode(get(p, F_RULES));
    d.last_winner = winner;
    set_flags(d, get(p, F_FLAGS));
    // Named without the status setter: a restore is no state change to log or report.
    d.state_name = state == FS_FIGHT ? "fight" : "over";
    // The block holds no clock time, so time in the state counts anew from the restore. Driver
    // fields outside the block keep their current values.
    d.state_time = fight_now_ms();
    for (int player = 0; player < 2; player++) {
        size_t at = 4 * static_cast<size_t>(player);
        d.last_score[player] = get(p, F_SCORE1 + at);
        d.previous_character[player] = get_signed(p, F_PREV_CHAR + at);
        d.previous_button[player] = get_signed(p, F_PREV_BUTTON + at);
        d.model[player] = get_signed(p, F_MODEL + at);
        d.no_cell[player] = get(p, F_NO_CELL + at);
        PressSlot& slot = d.press[player];
        slot.buttons = static_cast<uint16_t>(get(p, F_PRESS_BUTTONS + at));
        slot.release_frame = get(p, F_PRESS_RELEASE + at);
        slot.free_frame = get(p, F_PRESS_FREE + at);
        slot.active = get(p, F_PRESS_ACTIVE + at) == 1;
    }
    return true;
}
