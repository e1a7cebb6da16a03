#pragma once
// The match driver's frame step and its states from boot to over, with the in-game pick states.
#include <cstdint>

#include "control/driver_state.h"

constexpr uint32_t DF_TITLE_SETTLE_FRAMES = 30;
constexpr uint64_t DF_AUTOSAVE_NOTE_MS = 10000, DF_TITLE_LOADS_MS = 9999;
constexpr uint32_t DF_SELECT_WAIT_LOG = 120, DF_STAGE_PRESS_EVERY = 30, DF_COSTUME_WAIT_LOG = 300;
constexpr uint32_t DF_LOADING_MIN_FRAMES = 60, DF_LOADING_PHASE = 6, DF_STAGE_PHASE = 3;
constexpr uint32_t DF_SELECT_PHASE_LIVE = 3, DF_OVER_WAIT_LOG = 300;
constexpr uint8_t DF_RECORD_CHOOSING = 3, DF_RECORD_COSTUME = 9, DF_RECORD_SETTLED = 12, DF_RECORD_DONE = 13,
                  DF_RECORD_DONE_LATE = 21;

void fight_driver_frame(uint32_t frame);
void fight_set_state(uint32_t state, const char* name, uint32_t frame);

struct RoundResult {
    uint32_t score1, score2;
    bool complete;
};
RoundResult fight_round_result(uint32_t won1, uint32_t won2, uint32_t end_kind, uint32_t fallback,
                               uint32_t rounds_to_win);
bool fight_player_is_local(int player);
bool fight_rules_confirmed();
// Enough to follow a fight the opponent started (the opponent's rules here and equal).
bool fight_rules_agreed();
// A netplay session: netplay-driven, and either not persistent or with a session active.
bool fight_netplay_session();
// The costume-table mode: 2 in a replay, else 0 offline, 1 not persistent, the session flag.
int32_t fight_costume_mode();

// The words the driver reads of the game.
uint8_t fight_record_state(int player);
uint32_t fight_record_cell(int player);
uint32_t fight_record_model(int player);
uint32_t fight_phase();
int32_t fight_mode();
int32_t fight_next();

// The slot answers of the hooks.
bool fight_df_state_is_fight();
bool fight_df_practice_active();
uint32_t fight_df_match_index();
uint32_t fight_df_rules_word();
void fight_df_player_models(int32_t models[2]);
