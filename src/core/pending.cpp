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

void net_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    tagged_log_v("netplay", nullptr, format, args);
    va_end(args);
}
const char* net_getenv(const char* name) {
    return env_get(name);
}
bool net_active() {
    return false;
}
bool net_replay_mode() {
    return false;
}
uint32_t net_load_timeout_s() {
    constexpr uint32_t kDefaultSeconds = 120;
    const char* text = net_getenv("QV_NET_LOAD_TIMEOUT");
    if (!text || !*text) return kDefaultSeconds;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    return end != text && text[0] != '-' && v <= UINT32_MAX ? static_cast<uint32_t>(v) : kDefaultSeconds;
}
void net_set_loading(bool) {}
void net_abort_match(const char*, const char*, ...) {}
const char* net_connect_failure_reason() {
    return nullptr;
}
const char* net_peer_lost_reason() {
    return nullptr;
}
void net_session_end(const char*) {}
int32_t net_read_local_pad(NetLocalPad* pad) {
    pad->len = 0;
    return 0;
}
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

uint32_t net_session_number() {
    return 0;
}
uint32_t net_match_seed() {
    return 0;
}
uint32_t net_match_seed_or_session() {
    return 0;
}
uint32_t net_scene_change_barrier(uint32_t frame) {
    return frame;
}
uint32_t net_scene_change_count() {
    return 0;
}
void net_wait_connected() {}
void net_lockstep_frame(uint32_t, uint64_t, NetInput*, int) {}
bool net_pop_mismatch_frame(uint32_t*) {
    return false;
}
void net_log_frame_note(uint32_t, const char*) {}
bool net_cross_program_match() {
    return false;
}
uint32_t net_input_delay() {
    return 0;
}
NetInput net_pad_input_for_player(int) {
    return {0, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL, NET_AXIS_NEUTRAL};
}
void net_block_start_button(bool) {}
void net_enable_scripted_presses(bool (*)()) {}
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
uint32_t net_mode() {
    return 0;
}
void net_flush_confirmed_frames() {}
void net_send_bye_at_exit() {}
void net_set_failure_callback(uint8_t (*)(const char*)) {}
void replay_recorder_stop(const char*) {}
void fight_report_window_closed() {}
void fight_debug_frame_hook(PpuContext*) {}

void net_session_start_once() {}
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
void rb_net_offer() {}

uint32_t net_mismatch_count_since() {
    return 0;
}
double net_speed_stats() {
    return 0;
}
uint32_t net_sync_checked_through() {
    return 0;
}
bool net_session_restart() {
    return false;
}
uint32_t net_player_slot() {
    return 0;
}
void net_force_local_buttons(bool, uint16_t) {}
bool rb_net_frame_hash(uint32_t, uint64_t*) {
    return false;
}
bool rb_net_predictions_ok(uint32_t) {
    return true;
}
void replay_end_match(const char*, uint32_t, uint32_t, const char*, uint32_t, bool, uint64_t, uint32_t,
                      uint32_t) {}
void replay_match_over(const char*, uint32_t, uint32_t, uint32_t, bool, uint64_t, uint32_t) {}

void net_mismatch_window_start(uint32_t) {}
void net_set_extra_buttons(uint16_t) {}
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
void rb_net_reset_to(uint32_t) {}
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
