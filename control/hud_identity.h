#pragma once
// The players' names, ranks and records in the game's HUD block, and the name banners' short
// texts during the in-game pick.
#include <cstdint>

#include "control/fight_line.h"

constexpr uint32_t HUD_POINTER_MIN = 0x10000000, HUD_POINTER_MAX = 0x1075FFFF;
constexpr uint32_t HUD_PLAYER_BYTES = 500, HUD_RECORD1 = 264, HUD_RECORD2 = 268, HUD_RANK = 284,
                   HUD_BANNER = 308, HUD_BANNER_UNITS = 20;

// The HUD block's address, 0 when the pointer word lies outside the data range.
uint32_t hud_block();
void hud_write_identity(const FightSpec& fight, uint32_t frame);
void hud_save_names();
void hud_restore_names();
// Null text puts the saved banner back.
void hud_set_name(int player, const char* text);
// Tests: forget the saved banners.
void hud_reset();
