#pragma once
// The match driver's record and the one current fight line (main guest thread only).
#include <cstdint>
#include <string>

#include "control/fight_line.h"

enum FightState : uint32_t {
    FS_BOOT = 0,
    FS_TITLE = 1,
    FS_SELECT = 2,
    FS_STAGE = 3,
    FS_LOADING = 4,
    FS_FIGHT = 5,
    FS_OVER = 6,
    FS_NEUTRAL = 7,
    FS_RESET = 8,
    FS_LEAVE = 9,
    FS_PICK = 10,
    FS_PICK_WAIT = 11,
    FS_PRACTICE_LOADING = 12,
    FS_PRACTICE = 13,
};

struct PressSlot {
    uint16_t buttons = 0;
    uint32_t release_frame = 0, free_frame = 0;
    bool active = false;
};

constexpr int32_t FIGHT_WINNER_NONE_YET = -2, FIGHT_WINNER_DRAW = -1;

struct FightDriverState {
    uint32_t state = FS_BOOT;
    std::string state_name = "boot";
    uint32_t state_frame = 0;
    uint64_t state_time = 0;
    bool mode_request_sent = false;
    uint32_t title_frame = 0;
    bool fresh_select = false;
    bool fight_mode_seen = false;
    PressSlot press[2];
    bool session_active = false;
    uint32_t session_number = 0;
    bool fight_pending = false, practice_requested = false, rematch_in_place = false;
    std::string error_text;
    // The environment key the running session started with; when and at which frame the last
    // control command arrived.
    std::string session_key;
    uint64_t command_time = 0;
    uint32_t command_frame = 0;
    bool result_available = false, result_taken = false;
    bool fight_started = false, decided = false;
    uint32_t neutral_frame = 0;
    bool intro_hold = false, end_on_prediction = false, lockstep_pause_requested = false;
    bool loading_entered = false;
    uint32_t match_counter = 0, session_fights = 0;
    uint32_t fight_start_frame = 0;
    int32_t last_winner = FIGHT_WINNER_NONE_YET;
    uint32_t last_score[2] = {0, 0};
    int32_t previous_character[2] = {-1, -1}, previous_button[2] = {0, 0};
    int32_t model[2] = {-1, -1};
    FightRules rules_in_progress;
    uint32_t no_cell[2] = {0, 0};
    bool no_cell_logged[2] = {false, false};
    uint32_t walk[2] = {0, 0};
    bool autosave_noted = false, loads_noted = false;
    uint64_t autosave_note_time = 0;
    bool restore_pending = false;
    bool records_shown = false;
    // Select-screen restarts (sessions and resets).
    bool restarted = false;
    uint32_t request_frame = 0, saved_mode_object = 0, restart_count = 0;
    bool cover = false, cover_previous = false, cover_latch = false;
};

extern FightDriverState fight_driver;
extern FightSpec fight_spec;

// Milliseconds of the driver's clock (tests replace it).
extern uint64_t (*fight_now_ms)();

// The driver and its fight line back to the start of a process (tests).
void fight_driver_reset();
