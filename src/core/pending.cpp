#include "src/core/pending.h"

#include <cstdlib>

#include "src/core/process/env.h"


void net_connection_line_tick() {}
void net_update_screen_side() {}
void net_check_eu_timing() {}


void replay_set_wait_callback(int (*)()) {}
bool net_screen_side_always_left() {
    return false;
}
bool net_fight_script_env_set() {
    return false;
}
void net_pad_get_data_always_left(PpuContext*) {}

void net_replay_seek_reset(uint32_t, uint32_t) {}
const char* replay_live_poll_end() {
    return nullptr;
}
int replay_live_buffer_wait(uint32_t, int (*)()) {
    return 1;
}

bool net_api_costume_table_offered() {
    return false;
}
void net_api_offer_costume_table(const uint8_t*, size_t) {}
bool net_api_peer_costume_table(uint8_t*, size_t, int*) {
    return false;
}
