#pragma once
// The practice menu that START opens in a practice fight: 19 rows in four sections, driven by the
// player's pad, and the one-line status text shown while it is closed.
#include <cstddef>
#include <cstdint>

constexpr int PR_MENU_ROWS = 19;
constexpr uint32_t PR_MENU_REPEAT_FIRST = 18, PR_MENU_REPEAT_EVERY = 5;
constexpr size_t PR_MENU_VALUE_BYTES = 64, PR_STATUS_BYTES = 96;

enum PracticeMenuEventKind { PME_NONE, PME_MOVED, PME_CHANGE, PME_ACTIVATE, PME_CLOSED };
struct PracticeMenuEvent {
    PracticeMenuEventKind kind = PME_NONE;
    int32_t row = 0;
    int32_t delta = 0;
};

enum PracticeMenuRow {
    PMR_BEHAVIOUR,
    PMR_COUNTER,
    PMR_COUNTER_EVERY,
    PMR_COUNTER_WITH,
    PMR_SLOT,
    PMR_RECORD,
    PMR_PLAY_ONCE,
    PMR_PLAY_LOOP,
    PMR_PLAYBACK,
    PMR_DELETE,
    PMR_RESTART_AT,
    PMR_SIDES,
    PMR_FACING,
    PMR_REMEMBER,
    PMR_RESTART_NOW,
    PMR_DELAY,
    PMR_TRAINING_DISPLAY,
    PMR_PAUSE_MENU,
    PMR_CLOSE
};

const char* practice_menu_label(int32_t row);
bool practice_menu_value_row(int32_t row);
PracticeMenuEvent practice_menu_input(uint16_t w);
void practice_menu_event(const PracticeMenuEvent& e);
bool practice_menu_change(int32_t row, int32_t delta);
void practice_menu_value_text(int32_t row, char (&out)[PR_MENU_VALUE_BYTES]);
// One frame of the open menu: its input and the event it gives.
void practice_menu_frame(uint16_t w);
// The status line, English or German; false when there is none.
bool practice_status_text(char (&out)[PR_STATUS_BYTES], bool german);

// The panel, in the overlay's 1280 x 720 space, while the menu is open in a practice fight.
void practice_menu_draw();
// The status line centred at y, over its backdrop.
void practice_status_draw(float y, bool german);
