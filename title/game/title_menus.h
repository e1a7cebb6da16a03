#pragma once
// The "menus" flow: the title, the select screen and the stage screen wait for the pads (a match
// driver's presses), the fight keeps its rounds, life and stage words, and START after the decision
// goes back to select. Runs without the option keep their own flow.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

namespace title {

void menus_options(const char* arg);
bool menus_on();
// Before the loop: the title screen, the mode objects, the frame clock.
void menus_begin();
// At the top of each scene update (before the decided check): true while a screen holds the fight.
bool menus_scene_holds(PpuContext* ctx, uint32_t frame);
// The rounds a player needs: the rounds byte in a menus run, else `otherwise`.
uint32_t menus_rounds_to_win(uint32_t otherwise);
// Once a frame: the 64-bit frame clock.
void menus_clock_tick();

// The fight from its first intro phase (practice's start too).
void practice_fight_enter();

void f_start_game(PpuContext* ctx);
void f_mode_request(PpuContext* ctx);
void f_autosave_thread(PpuContext* ctx);

} // namespace title

#define TITLE_MENUS_FUNCTIONS(X)                                                                             \
    X(title::FN_START_GAME, title::f_start_game)                                                             \
    X(title::FN_MODE_REQUEST, title::f_mode_request)                                                         \
    X(title::FN_AUTOSAVE_THREAD, title::f_autosave_thread)
