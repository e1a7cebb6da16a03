// The system libraries' answers to what the display below them asks.
#include "display/libs_slots.h"
#include "libs/cellGame.h"
#include "libs/sysui_state.h"

constinit const DisplayLibsSlots display_libs_slots = {
    .game_title = cellGame_get_title,
    .panel_active = sysui_panel_active,
};
