#pragma once
// The versus flow around the fight. In every run: the mode manager object, the round state word,
// the fighters' words the hooks read (health, buttons, the current move's command list), the
// camera set up at every round start and the game's two seed functions. With the "versus" option
// also the title and select screens before the fight (cursors, the boss cell the unlock check
// opens, a shop that prices four items) and a pause after each round that START or 120 frames end.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// The entries the hooks may detour (title/game/detour_entries.S); the title calls them directly.
extern "C" {
void title_unlock_check(PpuContext* ctx);
void title_part_price(PpuContext* ctx);
void title_colour_price(PpuContext* ctx);
void title_part_bought(PpuContext* ctx);
void title_colour_bought(PpuContext* ctx);
void title_camera_setup(PpuContext* ctx);
void title_camera_set_mode(PpuContext* ctx);
}

namespace title {

void versus_options(const char* arg);
// Before the loop, after the fight's start: the manager, the fighters' words, the screens' state.
void versus_begin();
// At the top of each scene update: true while the select screen or a round's pause holds the fight.
bool versus_scene_holds(PpuContext* ctx, uint32_t frame);
// After each scene update: the round state, the camera at a round start, the fighters' words.
void versus_scene_after(PpuContext* ctx);
// A round ended and the next is due: true when the pause after it takes over (it starts the next).
bool versus_round_over();
// The main loop's call of the command evaluator on P1's current command list.
void versus_evaluate_commands(PpuContext* ctx, uint32_t frame);
// After the loop: the seed functions' line and the flow's check.
void versus_end(PpuContext* ctx);

void f_seed_a(PpuContext* ctx);
void f_seed_b(PpuContext* ctx);

} // namespace title

#define TITLE_VERSUS_FUNCTIONS(X)                                                                            \
    X(title::FN_SEED_A, title::f_seed_a)                                                                     \
    X(title::FN_SEED_B, title::f_seed_b)                                                                     \
    X(title::FN_UNLOCK_CHECK, title_unlock_check)                                                            \
    X(title::FN_PART_PRICE, title_part_price)                                                                \
    X(title::FN_COLOUR_PRICE, title_colour_price)                                                            \
    X(title::FN_PART_BOUGHT, title_part_bought)                                                              \
    X(title::FN_COLOUR_BOUGHT, title_colour_bought)                                                          \
    X(title::FN_CAMERA_SETUP, title_camera_setup)                                                            \
    X(title::FN_CAMERA_SET_MODE, title_camera_set_mode)
