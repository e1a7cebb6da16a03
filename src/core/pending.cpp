#include "src/core/pending.h"

#include <cstdarg>
#include <cstdlib>

#include "src/core/diag/tagged_log.h"
#include "src/core/process/env.h"

bool clip_enabled() {
    return false;
}
int64_t clip_clock_100ns() {
    return 0;
}
void clip_push_audio(const float*, uint32_t, int64_t) {}

void rb_net_stop() {}
void fight_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tagged_log_v("df", nullptr, format, args);
    va_end(args);
}
bool fight_practice_active() {
    return false;
}
bool ui_prompt_holds_pads() {
    return false;
}
void practice_frame(uint16_t*, uint16_t*) {}
void practice_round_start_frame() {}

bool rb_net_config() {
    return false;
}
uint32_t rb_net_start_frame() {
    return 0;
}
bool rb_net_running() {
    return false;
}
void rb_net_start(uint32_t) {}
uint32_t rb_net_boundary(uint32_t frame, bool, NetInput*) {
    return frame;
}
void rb_net_loader_busy(uint32_t, double) {}
void rb_net_scene_barrier(uint32_t) {}

void net_connection_line_tick() {}
void net_update_screen_side() {}
void net_check_eu_timing() {}

void ui_prompt_frame() {}
void training_overlay_frame(PpuContext*) {}
uint32_t fight_match_index() {
    return 0;
}
bool fight_state_is_fight() {
    return false;
}
uint32_t fight_rules_word() {
    return 0;
}

void rb_net_set_wait_hook(void (*)(bool)) {}
bool rb_net_early_pending() {
    return false;
}
void rb_net_note_frame_post() {}
void fight_report_window_closed() {}
void fight_debug_frame_hook(PpuContext*) {}

void replay_set_wait_callback(int (*)()) {}
bool net_screen_side_always_left() {
    return false;
}
bool net_fight_script_env_set() {
    return false;
}
void net_pad_get_data_always_left(PpuContext*) {}
void rb_net_offer() {}

bool rb_net_frame_hash(uint32_t, uint64_t*) {
    return false;
}
bool rb_net_predictions_ok(uint32_t) {
    return true;
}

bool fight_driver_state_save(std::vector<uint8_t>* out) {
    out->clear();
    return true;
}
bool fight_driver_state_restore(const uint8_t*, size_t size, bool) {
    return size == 0;
}
void practice_exclude_atrac_rings() {}
void practice_drain_game_semaphore(PpuContext*) {}
void net_replay_seek_reset(uint32_t, uint32_t) {}
void rb_net_reset_to(uint32_t) {}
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
void fight_player_models(int32_t models[2]) {
    models[0] = -1;
    models[1] = -1;
}
