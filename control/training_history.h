#pragma once
// The input history of one fighter: direction and buttons, newest first, with the frames each
// was held, and its column on the overlay.
#include <cstdint>

constexpr int TRAINING_HISTORY_MAX = 24;

struct TrainingHistoryEntry {
    uint8_t direction = 5;
    uint16_t buttons = 0; // bits 0-3 game buttons 1-4
    uint32_t frames = 0;
};

struct TrainingHistory {
    TrainingHistoryEntry entries[TRAINING_HISTORY_MAX];
    int count = 0;
};

// The game buttons 1-4 of a fighter's input word as bits 0-3.
uint16_t training_buttons(uint16_t input);
// L1, R1, L2, R2, L3, R3, START and SELECT of a pad word as bits 4-11.
uint16_t training_pad_buttons(uint16_t pad);
// Adds a frame: to the newest entry when it is the same, else as a new entry. True when new.
bool training_history_push(TrainingHistory& h, uint8_t direction, uint16_t buttons);
constexpr uint32_t TRAINING_BUTTONS_TEXT = 408;
// The buttons joined by "+": "1", "2", "3", "4", or with `labels` (12, null for none) their labels.
void training_buttons_text(uint16_t buttons, const char* const* labels, char* out, uint32_t size);
// Draws the column: player 1's from x to the right, player 2's ending at x.
void training_history_draw(const TrainingHistory& h, int player, float x, float y, int32_t rows,
                           const char* const* labels);
