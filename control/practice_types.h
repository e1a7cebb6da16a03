/*
 * Shared records and constants for the practice tools, nearly all plain data with default values.
 * Pad input is one 16-bit word throughout: the same bit layout serves a fighter's live input and
 * the recorded frames, so a recorded word can be mirrored by `practice_mirror`. The settings store
 * enum values as bytes and use zero or the enum's first value as their resting state.
 */
#pragma once
// The practice tools' records: the game's pad word, the fighter views, the settings the menu
// changes, the recordings and the places the resets move the fighters to.
#include <cstdint>

// The game's 16-bit pad word: high byte the digital1 bits, low byte the digital2 bits.
constexpr uint16_t PR_SELECT = 0x0100, PR_L3 = 0x0200, PR_R3 = 0x0400, PR_START = 0x0800, PR_UP = 0x1000,
                   PR_RIGHT = 0x2000, PR_DOWN = 0x4000, PR_LEFT = 0x8000, PR_L2 = 0x0001, PR_R2 = 0x0002,
                   PR_L1 = 0x0004, PR_R1 = 0x0008, PR_TRIANGLE = 0x0010, PR_CIRCLE = 0x0020,
                   PR_CROSS = 0x0040, PR_SQUARE = 0x0080;
constexpr uint16_t PR_FACE = 0x00F0;
constexpr uint16_t PR_SLOT_MASK = 0xF6FF; // a stored word never holds START or SELECT

// Swaps the left and right bits and leaves the other fourteen alone: 0x8010 becomes 0x2010. Both
// directions held stay both held, and mirroring twice gives the first word back.
constexpr uint16_t practice_mirror(uint16_t w) {
    uint16_t keep = w & static_cast<uint16_t>(~(PR_LEFT | PR_RIGHT));
    return static_cast<uint16_t>(keep | ((w & PR_LEFT) ? PR_RIGHT : 0) | ((w & PR_RIGHT) ? PR_LEFT : 0));
}

struct PracticeFighterView {
    uint16_t input = 0;
    bool on_right = false;
    bool can_act = false;
    bool end_window = false;
    bool new_move = false;
    bool active = false;
    bool neutral_move = false;
    uint32_t klass = 0;
    int32_t health = 0;
};

inline bool practice_stands(const PracticeFighterView& v) {
    return v.can_act && v.neutral_move;
}

constexpr int PR_BEHAVIOURS = 9;
// `PR_BEHAVIOURS` must stay equal to the number of values here, because it sizes the name table.
enum PracticeBehaviour : uint8_t {
    PB_GAME,
    PB_BLOCK,
    PB_CROUCH,
    PB_WALK,
    PB_STEP,
    PB_DASH,
    PB_BACKDASH,
    PB_KBD,
    PB_WAVEDASH
};
extern const char* const practice_behaviour_names[PR_BEHAVIOURS];

enum PracticeRestart : uint8_t {
    PRS_ROUND_START,
    PRS_REMEMBERED,
    PRS_DUMMY_WALL_FRONT,
    PRS_DUMMY_WALL_BACK,
    PRS_WALL_FRONT,
    PRS_WALL_BACK
};
constexpr int PR_RESTARTS = 6;
constexpr int PR_COUNTERS = 4;
constexpr int32_t PR_COUNTER_EVERY_MAX = 5, PR_COUNTER_SLOT_MAX = 8, PR_DELAY_MAX = 6;

struct PracticeSettings {
    uint8_t behaviour = PB_GAME;
    uint8_t counter = 0;
    int32_t counter_every = 1;
    int32_t counter_slot = 0;
    uint8_t random_play = 0;
    uint8_t restart = PRS_ROUND_START;
    uint8_t switched = 0;
    uint8_t back_turned = 0;
    int32_t delay = 0;
};

constexpr int PR_SLOTS = 8;
constexpr int32_t PR_SLOT_FRAMES = 1200;
constexpr uint32_t PR_RNG_SEED = 0x9E3779B9;

enum PracticeRecorderState : uint8_t { PREC_IDLE, PREC_RECORDING, PREC_PLAY_ONCE, PREC_PLAY_LOOP };

// The frames live inside the object: 8 slots of 1200 two-byte words come to 19200 bytes, so a copy
// is costly. `counts` has one entry for each slot.
struct PracticeRecordings {
    uint16_t slots[PR_SLOTS][PR_SLOT_FRAMES] = {};
    int32_t counts[PR_SLOTS] = {};
    uint32_t selected = 0;
    int32_t position = 0;
    uint32_t play_slot = 0;
    uint8_t random = 0;
    uint32_t rng = PR_RNG_SEED;
    uint8_t recorder = PREC_IDLE;
    int32_t loaded_character = -1;
};

int practice_recorded_slots(const PracticeRecordings& r);

struct PracticePlace {
    float x = 0, z = 0, heading = 0;
};
