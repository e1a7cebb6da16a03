#pragma once
// The practice driver: once a game frame, before the game reads its pads, it takes the two pad
// words (player 1 the human, player 2 the dummy) and may rewrite both: recordings, dummy
// behaviours, input delay, SELECT combinations, the START menu and the resets.
#include <cstdint>
#include <cstdio>
#include <string>

#include "control/practice_dummy.h"
#include "control/practice_input.h"
#include "control/practice_place.h"
#include "control/practice_types.h"

struct PracticeConfig {
    bool read = false;
    bool on = false;
    bool offline = true;
    bool menu = true;
    bool ctl_dir = false;
    bool neutral_start = true;
    bool state_refuse = false; // QV_PRACTICE_STATE begins with r
    bool state_off = false;    // QV_PRACTICE_STATE begins with 0
    uint8_t dummy = PB_GAME;
    std::string folder = "practice";
    std::FILE* log = nullptr;
    bool test = false;
    uint32_t test_frames = 0, test_passes = 1;
};

// The game words the tools read and write, as addresses of the running build.
struct PracticeAddrs {
    uint32_t phase = 0x1008F070;
    uint32_t game_type = 0x1008EBAC;
    uint32_t fight_runs = 0x1008F083;
    uint32_t dummy_action[3] = {0x1008EFF0, 0x1008EC60, 0x1008EC64};
    uint32_t fighter[2] = {0x10090030, 0x10090900};
    uint32_t round = 0x1009322C;
    uint32_t character_chain = 0x0046EE20;
};
constexpr uint32_t PR_DUMMY_ACTION_BYTE = 3;
constexpr uint32_t PR_PHASE_FIGHT = 17, PR_PHASE_START_FROM = 7, PR_GAME_TYPE_PRACTICE = 10;
constexpr uint32_t PR_CHAIN_P_FROM = 0x00010000, PR_CHAIN_P_TO = 0xEFFFFFFF, PR_CHAIN_Q_FROM = 0x10000000,
                   PR_CHAIN_Q_TO = 0xCFFFFFFF, PR_CHAIN_NEXT = 4, PR_CHAIN_ID = 0x40;
constexpr int32_t PR_CHARACTERS = 35;
constexpr uint64_t PR_MESSAGE_TICKS = 120, PR_LATER_TICKS = 30, PR_FACING_TICKS = 2, PR_REPLACE_TICKS = 24;
constexpr uint32_t PR_RESET_WAIT_MAX = 240, PR_START_PULSE = 3;
constexpr int32_t PR_PLAYER_TAP = 2, PR_DUMMY_TAP = 6, PR_DUMMY_TAP_PRESS = 4;
constexpr size_t PR_MESSAGE_BYTES = 64;

struct PracticeMenuState {
    bool open = false;
    int32_t cursor = 0;
    uint16_t previous = 0;
    uint32_t held = 0;
    bool confirm_delete = false;
};

// What lasts one practice fight; cleared when the fight is left.
struct PracticeFight {
    bool in_fight = false;
    int32_t pending_reset = 0;
    uint32_t reset_wait = 0;
    bool suppress = false;
    PracticeDelayLine delay;
    PracticeComboDecoder combo;
    PracticeCounterTrigger counter;
    PracticeBehaviourState behaviour;
    bool pause_request = false;
    uint32_t start_pulse = 0;
    bool remembered = false;
    bool back_turn_pending = false;
    bool restart_now = false;
    uint8_t previous_recorder = PREC_IDLE;
    int32_t places_only_code = 0;
    int32_t restored_code = 0; // the round-start state came back for this reset code
    int32_t waiting_code = 0;  // a reset waits for the round-start state
    uint16_t previous_word = 0;
    int32_t dummy_last_health = 0;
    PracticePlace round_start[2], reset_places[2], remembered_places[2];
    PracticeWallProbe probe;
    uint64_t later_tick = 0, facing_tick = 0, replace_tick = 0, last_reset_tick = 0;
    char message[PR_MESSAGE_BYTES] = {};
    bool no_wall = false;
    uint64_t message_deadline = 0;
    int32_t player_tap = 0, dummy_tap = 0;
    uint32_t idle_frames = 0; // frames with both words 0 before the round-start state is kept
    uint32_t test_frame = 0, test_restores = 0;
    uint16_t delay_before = 0, delay_after = 0; // for the delay's log lines
};

// What the round-start state tells the driver; the driver's neutral start and its resets ask it.
struct PracticeRoundLink {
    bool engaged = false;
    int32_t keep_status = 0; // 0 undecided, 1 kept, 2 not kept
};

struct PracticeDriver {
    PracticeConfig config;
    PracticeAddrs addrs;
    PracticeSettings settings;
    PracticeRecordings recordings;
    PracticeFight fight;
    PracticeMenuState menu;
    PracticeRoundLink round;
    uint64_t tick = 0;
    int32_t saved_action = -1; // the player's own dummy setting while the tools set theirs
    int32_t last_runs = -1;
    uint32_t watch[4] = {~0u, ~0u, ~0u, ~0u};
};
extern PracticeDriver practice;

void practice_configure();
// The environment as `practice_configure` reads it; for test programs.
PracticeConfig practice_config_from_env();
void practice_frame(uint16_t* p1, uint16_t* p2);
bool practice_tools_apply();
bool practice_menu_open();
void practice_command(int32_t code);
void practice_set_dummy_action(int32_t value);
[[gnu::format(printf, 1, 2)]] void practice_log(const char* format, ...);
void practice_log_places(const char* label);
void practice_log_fighters(const char* label);
// Whether the fight is live: practice on, offline, not online, Practice, the fight under way.
bool practice_fight_live();
bool practice_both_stand();

// Saves of the practice folder (nothing without a folder or a character).
bool practice_settings_save();
void practice_recordings_save();
void practice_settings_load();
// Reads the practice character's recordings when the character changed at a fight start.
void practice_character_load();

// Every practice state back to a process's start (the configuration too); for test programs.
void practice_reset();
// The fight's places, the timed events and the commands of the resets.
void practice_reset_command(int32_t code);
void practice_remember_position();
void practice_timed_events();
PracticePlace practice_place_of(int fighter);
void practice_leave_fight();
// The determinism test's scripted word for test frame t, written for a player on the left.
uint16_t practice_test_script_word(uint32_t t);
