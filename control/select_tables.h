#pragma once
// The select screen's tables: character to cell and back, the confirm buttons, the model runs and
// the pick word exchanged with the opponent.
#include <cstdint>

constexpr int32_t SELECT_CELLS = 36, SELECT_RANDOM_CELL = 24, SELECT_BOSS_CELL = 35, SELECT_SHARED_CELL = 23;
constexpr int32_t SELECT_RANDOM_CHARACTER = -2; // the character of the random cell
constexpr int32_t SELECT_MODEL_NONE = 81;
constexpr int32_t SELECT_BUTTONS = 4;

// `boss` is whether the boss (and the random cell) are unlocked.
int32_t select_cell_of_character(int32_t id, bool boss);
int32_t select_character_of_cell(int32_t cell, bool boss);
uint16_t select_button_mask(int32_t index);
int32_t select_button_index(uint16_t mask);
const char* select_button_name(int32_t index);
int32_t select_model_base(int32_t character); // -1 outside 0..34
int32_t select_model_character(int32_t model);
int32_t select_model_button(int32_t character, int32_t model);

struct PickWord {
    bool valid;
    int32_t character, cell, button, model;
};
uint32_t pick_key_encode(int32_t character, int32_t cell, int32_t button, int32_t model);
PickWord pick_key_decode(uint32_t word);

// A local pad's two digital bytes and left stick as a select mask: SELECT, the directions and the
// face buttons; opposite directions cancel.
uint16_t select_buttons_of_pad(uint8_t digital1, uint8_t digital2, uint8_t lx, uint8_t ly);
