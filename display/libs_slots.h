#pragma once
// What the game window and the ticker ask of the system libraries above them: the game's title
// and whether a system panel is up (the window then leaves Escape to it). The libraries define
// `display_libs_slots`, a constant table, whole before any static initialiser reads it. A null
// `game_title` gives no title; a null `panel_active` means no panel is up.
#include <cstdint>

struct DisplayLibsSlots {
    const char* (*game_title)();
    int32_t (*panel_active)();
};
extern const DisplayLibsSlots display_libs_slots;

inline const char* display_game_title() {
    return display_libs_slots.game_title ? display_libs_slots.game_title() : nullptr;
}
inline bool display_panel_active() {
    return display_libs_slots.panel_active && display_libs_slots.panel_active() != 0;
}
