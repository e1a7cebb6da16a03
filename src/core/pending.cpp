#include "src/core/pending.h"

#include <cstdlib>

#include "src/core/process/env.h"

bool ui_prompt_holds_pads() {
    return false;
}
void practice_frame(uint16_t*, uint16_t*) {}
void practice_round_start_frame() {}

void net_connection_line_tick() {}
void net_update_screen_side() {}
void net_check_eu_timing() {}

void ui_prompt_frame() {}
void training_overlay_frame(PpuContext*) {}

bool net_screen_side_always_left() {
    return false;
}
bool net_fight_script_env_set() {
    return false;
}
void net_pad_get_data_always_left(PpuContext*) {}

void practice_exclude_atrac_rings() {}
void practice_drain_game_semaphore(PpuContext*) {}
void net_replay_seek_reset(uint32_t, uint32_t) {}
