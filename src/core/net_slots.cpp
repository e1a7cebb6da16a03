/*
 * Forwards each call to the matching function pointer in the constant table core_net_slots,
 * testing the pointer first and giving a neutral answer when it is null. The wrappers hold no
 * state and impose no order of calls; any such rule belongs to the functions in the table. Most
 * pass their arguments straight through, while net_log and net_abort_match first deal with a
 * variable argument list, and net_getenv and net_log have a working fallback of their own. Output
 * parameters are mostly left unwritten when a slot is null, so callers have to test the result
 * first.
 */
#include "src/core/net_slots.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/core/diag/tagged_log.h"
#include "src/core/process/env.h"

namespace {

// Used only when the slot is null; an answer from a filled slot is passed on unchanged, 0
// included.
constexpr uint32_t kDefaultLoadTimeoutS = 120;
// Counts the terminator, so an abort text keeps at most 511 characters.
constexpr size_t kAbortTextBytes = 512;

const CoreNetSlots& s() {
    return core_net_slots;
}

} // namespace

// One branch or the other consumes the argument list, never both: a va_list that a callee has read
// can't be read again without a va_copy.
void net_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (s().log_v)
        s().log_v(format, args);
    else
        tagged_log_v("netplay", nullptr, format, args);
    va_end(args);
}
// The result owns its text. When the variable is missing, `out` keeps set = false and c_str()
// gives null, which callers can tell apart from a setting that is present but empty.
NetEnvText net_getenv(const char* name) {
    if (s().getenv) return s().getenv(name);
    NetEnvText out;
    if (const char* v = env_get(name)) out = {true, v};
    return out;
}
uint32_t net_mode() {
    return s().mode ? s().mode() : 0;
}
bool net_active() {
    return net_mode() != 0;
}
bool net_replay_mode() {
    return s().replay_mode && s().replay_mode();
}
uint32_t net_load_timeout_s() {
    return s().load_timeout_s ? s().load_timeout_s() : kDefaultLoadTimeoutS;
}
void net_set_loading(bool loading) {
    if (s().set_loading) s().set_loading(loading);
}
// Without a slot it returns before formatting anything. The text sits in this function's stack
// frame, so the slot must copy whatever it needs after it returns.
void net_abort_match(const char* reason, const char* format, ...) {
    if (!s().abort_match) return;
    char text[kAbortTextBytes];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    s().abort_match(reason, text);
}
// Null here means no reason is known, so callers must test the pointer before printing it.
const char* net_connect_failure_reason() {
    return s().connect_failure_reason ? s().connect_failure_reason() : nullptr;
}
const char* net_peer_lost_reason() {
    return s().peer_lost_reason ? s().peer_lost_reason() : nullptr;
}
void net_session_end(const char* reason) {
    if (s().session_end) s().session_end(reason);
}
void net_session_start_once() {
    if (s().session_start_once) s().session_start_once();
}
bool net_session_restart() {
    return s().session_restart && s().session_restart();
}
uint32_t net_session_number() {
    return s().session_number ? s().session_number() : 0;
}
uint32_t net_match_seed() {
    return s().match_seed ? s().match_seed() : 0;
}
uint32_t net_match_seed_or_session() {
    return s().match_seed_or_session ? s().match_seed_or_session() : 0;
}
// With no peer to agree with, the caller's own frame comes back: asked at frame 300, it answers
// 300 and nothing is delayed.
uint32_t net_scene_change_barrier(uint32_t frame) {
    return s().scene_change_barrier ? s().scene_change_barrier(frame) : frame;
}
uint32_t net_scene_change_count() {
    return s().scene_change_count ? s().scene_change_count() : 0;
}
void net_wait_connected() {
    if (s().wait_connected) s().wait_connected();
}
// `inputs` is a pointer to the caller's two entries, not a copy. With a null slot they keep what
// the caller put there.
void net_lockstep_frame(uint32_t frame, uint64_t hash, NetInput inputs[2], int phase_kind) {
    if (s().lockstep_frame) s().lockstep_frame(frame, hash, inputs, phase_kind);
}
// Only a true result means *frame may be read; a null slot leaves it unwritten.
bool net_pop_mismatch_frame(uint32_t* frame) {
    return s().pop_mismatch_frame && s().pop_mismatch_frame(frame);
}
void net_log_frame_note(uint32_t frame, const char* note) {
    if (s().log_frame_note) s().log_frame_note(frame, note);
}
bool net_cross_program_match() {
    return s().cross_program_match && s().cross_program_match();
}
uint32_t net_input_delay() {
    return s().input_delay ? s().input_delay() : 0;
}
uint32_t net_player_slot() {
    return s().player_slot ? s().player_slot() : 0;
}
// The fallback is the neutral constant and not a zeroed struct, because a stick byte rests at 0x80
// and 0 would be a full deflection.
NetInput net_pad_input_for_player(int index) {
    return s().pad_input_for_player ? s().pad_input_for_player(index) : NET_INPUT_NEUTRAL;
}
void net_block_start_button(bool on) {
    if (s().block_start_button) s().block_start_button(on);
}
void net_flush_confirmed_frames() {
    if (s().flush_confirmed_frames) s().flush_confirmed_frames();
}
void net_send_bye_at_exit() {
    if (s().send_bye_at_exit) s().send_bye_at_exit();
}
void net_set_failure_callback(uint8_t (*failed)(const char* reason)) {
    if (s().set_failure_callback) s().set_failure_callback(failed);
}
uint32_t net_mismatch_count_since() {
    return s().mismatch_count_since ? s().mismatch_count_since() : 0;
}
uint32_t net_sync_checked_through() {
    return s().sync_checked_through ? s().sync_checked_through() : 0;
}
double net_speed_stats() {
    return s().speed_stats ? s().speed_stats() : 0.0;
}
void net_force_local_buttons(bool on, uint16_t buttons) {
    if (s().force_local_buttons) s().force_local_buttons(on, buttons);
}
void net_enable_scripted_presses(bool (*is_fight)()) {
    if (s().enable_scripted_presses) s().enable_scripted_presses(is_fight);
}
void net_set_extra_buttons(uint16_t buttons) {
    if (s().set_extra_buttons) s().set_extra_buttons(buttons);
}
void net_mismatch_window_start(uint32_t frame) {
    if (s().mismatch_window_start) s().mismatch_window_start(frame);
}
// The fallback writes only `len`. The button array keeps its old contents and the returned 0 also
// looks like a port number, so callers must check `len` before using either.
int32_t net_read_local_pad(NetLocalPad* pad) {
    if (s().read_local_pad) return s().read_local_pad(pad);
    pad->len = 0;
    return 0;
}
bool net_api_costume_table_offered() {
    return s().costume_table_offered && s().costume_table_offered();
}
void net_api_offer_costume_table(const uint8_t* bytes, size_t size) {
    if (s().offer_costume_table) s().offer_costume_table(bytes, size);
}
// False from a null slot leaves both the buffer and *size as they were.
bool net_api_peer_costume_table(uint8_t* buffer, size_t capacity, int* size) {
    return s().peer_costume_table && s().peer_costume_table(buffer, capacity, size);
}
bool net_api_costume_table_delivered() {
    return s().costume_table_delivered && s().costume_table_delivered();
}

void net_connection_line_tick() {
    if (s().connection_line_tick) s().connection_line_tick();
}
void net_update_screen_side() {
    if (s().update_screen_side) s().update_screen_side();
}
void net_check_eu_timing() {
    if (s().check_eu_timing) s().check_eu_timing();
}
bool net_screen_side_always_left() {
    return s().screen_side_always_left && s().screen_side_always_left();
}
bool net_fight_script_env_set() {
    return s().fight_script_env_set && s().fight_script_env_set();
}
// A null slot leaves the guest context untouched, so no result is written to it.
void net_pad_get_data_always_left(PpuContext* ctx) {
    if (s().pad_get_data_always_left) s().pad_get_data_always_left(ctx);
}
