// What the layers below ask of the session, filled at link time.
#include <cstring>

#include "netplay/connection_line.h"
#include "netplay/eu_timing.h"
#include "netplay/lifecycle.h"
#include "netplay/local_input.h"
#include "netplay/lockstep.h"
#include "netplay/match_setup.h"
#include "netplay/pad_port.h"
#include "netplay/screen_side.h"
#include "netplay/session.h"
#include "src/core/net_slots.h"

namespace {

// Runs the session's start step before reading, as `input_delay` and `player_slot` do, so an early
// caller does not read the field ahead of that step. `replay_mode` leaves the step out and reads
// the field as it stands.
uint32_t mode() {
    net_session_start_once_impl();
    return net_session().mode;
}
bool replay_mode() {
    return net_session().replay_mode;
}
// The answer can drop during a session, because agreeing on the rollback delay lowers this same
// field. A value fetched before that agreement may be too high.
uint32_t input_delay() {
    net_session_start_once_impl();
    return net_session().input_delay;
}
uint32_t player_slot() {
    net_session_start_once_impl();
    return net_session().slot;
}
uint32_t load_timeout_s() {
    return static_cast<uint32_t>(net_read_locked(&NetSessionState::load_timeout_s));
}
uint32_t session_number() {
    // The locked reader used above takes a pointer to a NetSessionState member, which this field
    // is not, so the lock is taken by hand.
    std::lock_guard<std::mutex> lock(net_session_mutex());
    return net_session().session_number; // kept across sessions: not a NetSessionState field
}
// Any non-zero phase kind reaches the implementation as true; the different kinds are not told
// apart beyond that.
void lockstep_frame(uint32_t frame, uint64_t hash, NetInput inputs[2], int phase_kind) {
    net_lockstep_frame_impl(frame, hash, inputs, phase_kind != 0);
}
void block_start_button(bool on) {
    net_input_controls().block_start = on;
}
// The predicate is asked once, here, and only its answer is kept, so a later change goes unnoticed
// until the next call. A null pointer switches the presses off.
void enable_scripted_presses(bool (*is_fight)()) {
    net_input_controls().scripted = is_fight && is_fight();
}
void set_extra_buttons(uint16_t buttons) {
    net_input_controls().extra_buttons = buttons;
}
int32_t read_local_pad(NetLocalPad* pad) {
    // The slot's pad type and the port's are separate types copied byte for byte. The assertion
    // stops the build if their sizes part, but it cannot notice fields that moved within the same
    // size, so both must be changed together.
    static_assert(sizeof(NetLocalPad) == sizeof(PadData));
    PadData d;
    int32_t port = net_read_local_pad(&d);
    std::memcpy(pad, &d, sizeof d);
    return port;
}

} // namespace

// Being `constinit`, the table is complete before any dynamic initialiser runs, so start-up code
// elsewhere can already call through it. Designated initialisers must keep the order in which the
// struct declares its members, so a new slot goes at the matching place. Capture-free lambdas
// convert to plain function pointers and adapt the calls whose argument types differ.
constinit const CoreNetSlots core_net_slots = {
    .log_v = net_log_session_v,
    .getenv = net_env_lookup,
    .mode = mode,
    .replay_mode = replay_mode,
    .load_timeout_s = load_timeout_s,
    .set_loading = net_set_loading_impl,
    .abort_match = net_abort_match_impl,
    .connect_failure_reason = net_connect_failure_reason_impl,
    .peer_lost_reason = net_peer_lost_reason_impl,
    .session_end = net_session_end_impl,
    .session_start_once = net_session_start_once_impl,
    .session_restart = net_session_restart_impl,
    .session_number = session_number,
    .match_seed = net_match_seed_impl,
    .match_seed_or_session = net_match_seed_or_session_impl,
    .scene_change_barrier = net_scene_change_barrier_impl,
    .scene_change_count = net_scene_change_count_impl,
    .wait_connected = net_wait_connected_impl,
    .lockstep_frame = lockstep_frame,
    .pop_mismatch_frame = net_pop_mismatch_frame_impl,
    .log_frame_note = net_log_frame_note_impl,
    .cross_program_match = net_cross_program_match_impl,
    .input_delay = input_delay,
    .player_slot = player_slot,
    .pad_input_for_player = net_pad_input_for_player_impl,
    .block_start_button = block_start_button,
    .flush_confirmed_frames = net_flush_confirmed_frames_impl,
    .send_bye_at_exit = net_send_bye,
    .set_failure_callback = net_set_failure_callback_impl,
    .mismatch_count_since = net_mismatch_count_since_impl,
    .sync_checked_through = net_sync_checked_through_impl,
    .speed_stats = net_speed_stats_impl,
    .force_local_buttons = net_force_local_buttons_impl,
    .enable_scripted_presses = enable_scripted_presses,
    .set_extra_buttons = set_extra_buttons,
    .mismatch_window_start = net_mismatch_window_start_impl,
    .read_local_pad = read_local_pad,
    .costume_table_offered = net_costume_table_offered,
    .offer_costume_table = [](const uint8_t* bytes,
                              size_t size) { net_offer_costume_table(bytes, static_cast<uint32_t>(size)); },
    .peer_costume_table =
        [](uint8_t* buffer, size_t capacity, int* size) {
            // The count passes through a local because the two sides use different integer types
            // and the caller may pass a null `size`. The returned flag is handed on unchanged.
            uint32_t n = 0;
            bool whole = net_peer_costume_table(buffer, static_cast<uint32_t>(capacity), &n);
            if (size) *size = static_cast<int>(n);
            return whole;
        },
    .costume_table_delivered = net_costume_table_delivered,
    .connection_line_tick = net_connection_line_tick_impl,
    .update_screen_side = net_update_screen_side_impl,
    .check_eu_timing = net_check_eu_timing_impl,
    .screen_side_always_left = net_screen_side_always_left_impl,
    .fight_script_env_set = net_fight_script_env_set_impl,
    .pad_get_data_always_left = net_pad_get_data_always_left_impl,
};
