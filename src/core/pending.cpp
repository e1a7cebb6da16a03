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

void net_connection_line_tick() {}
void net_update_screen_side() {}
void net_check_eu_timing() {}

bool replay_recording_active() {
    return false;
}
void replay_record_session(uint32_t, bool, uint32_t, bool) {}
void replay_inputs_at(uint32_t, NetInput*) {}
uint32_t replay_check_sync_point(uint32_t, int, uint32_t seed) {
    return seed;
}
void replay_frame_end(uint32_t) {}
uint32_t replay_start_match() {
    return 1;
}
bool replay_recorded_per_match_select_seed() {
    return false;
}
bool replay_recorded_rollback() {
    return false;
}
bool replay_peek_rollback(const char*) {
    return false;
}
void replay_record_rollback_delay(int32_t) {}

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

void replay_recorder_stop(const char*) {}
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
bool replay_rule_select_start_filter() {
    return false;
}

void replay_end_match(const char*, uint32_t, uint32_t, const char*, uint32_t, bool, uint64_t, uint32_t,
                      uint32_t) {}
void replay_match_over(const char*, uint32_t, uint32_t, uint32_t, bool, uint64_t, uint32_t) {}

void replay_record_sync_point(const ReplaySyncPoint&) {}
bool replay_sync_point_payload(uint32_t, uint64_t*, uint32_t*) {
    return false;
}
void replay_begin_match(uint32_t) {}
void replay_match_began(uint32_t) {}
bool replay_rule_throw_breaks() {
    return true;
}
uint32_t replay_effective_delay() {
    return 0;
}
int replay_recorded_unlocks_open() {
    return -1;
}

bool replay_playing_live() {
    return false;
}
void replay_seek_range(uint32_t* lo, uint32_t* hi) {
    *lo = 0;
    *hi = 0;
}
uint32_t replay_to_playback_frame(uint32_t frame) {
    return frame;
}
uint32_t replay_to_recorded_frame(uint32_t frame) {
    return frame;
}
void replay_mark_unverified_from(uint32_t) {}
void replay_playback_over(const char*) {}

bool fight_driver_state_save(std::vector<uint8_t>* out) {
    out->clear();
    return true;
}
bool fight_driver_state_restore(const uint8_t*, size_t size, bool) {
    return size == 0;
}
bool replay_cursor_save(std::vector<uint8_t>* out) {
    out->clear();
    return true;
}
bool replay_cursor_restore(const uint8_t*, size_t size) {
    return size == 0;
}
void practice_exclude_atrac_rings() {}
void practice_drain_game_semaphore(PpuContext*) {}
uint32_t replay_current_match() {
    return 1;
}
bool replay_load_start_capsule(uint32_t, std::vector<uint8_t>*) {
    return false;
}
void replay_restart_at(uint32_t, uint32_t) {}
void replay_error_result(const char*, const char*) {}
void replay_attach_start_capsule(uint32_t, const std::vector<uint8_t>&) {}
void replay_mark_round(uint32_t) {}
std::vector<uint32_t> replay_round_marks() {
    return {};
}
void net_replay_seek_reset(uint32_t, uint32_t) {}
bool replay_check_end(uint32_t) {
    return true;
}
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
int replay_recorded_costumes(uint32_t, uint8_t*) {
    return 0;
}
void fight_player_models(int32_t models[2]) {
    models[0] = -1;
    models[1] = -1;
}
