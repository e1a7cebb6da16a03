#include "src/core/pending.h"

#include <cstdlib>

#include "src/core/process/env.h"


void net_connection_line_tick() {}
void net_update_screen_side() {}
void net_check_eu_timing() {}


bool net_screen_side_always_left() {
    return false;
}
bool net_fight_script_env_set() {
    return false;
}
void net_pad_get_data_always_left(PpuContext*) {}

void net_replay_seek_reset(uint32_t, uint32_t) {}
