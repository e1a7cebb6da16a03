/*
 * Binds the netplay functions to a constant table of function pointers, through which rollback
 * code can reach the session without naming those functions.
 */
#include "netplay/delay.h"
#include "netplay/lockstep.h"
#include "rollback/net_session.h"

// constinit makes the compiler fill the table, so it is ready before any dynamic initializer runs.
// The entries must follow the declaration order in RbNetSessionSlots, and a slot left out draws no
// error here: it becomes null unless its declaration gives a default.
constinit const RbNetSessionSlots rb_net_session_slots = {
    .mode = net_mode,
    .replay_mode = net_replay_mode,
    .player_slot = net_player_slot,
    .cross_program_match = net_cross_program_match,
    .pop_mismatch_frame = net_pop_mismatch_frame,
    .rollback_mode_start = net_rollback_mode_start,
    .push_local_input = net_push_local_input,
    .local_input_at = net_local_input_at,
    .peer_input_at = net_peer_input_at,
    .peer_input_count = net_peer_input_count,
    .wait_peer_inputs = net_wait_peer_inputs,
    .wait_peer_input_frame = net_wait_peer_input_frame,
    .store_local_hash = net_store_local_hash,
    .rollback_tick = net_rollback_tick,
    .log_input_line = net_log_input_line,
    .session_failed = net_session_failed,
    .set_rollback_offered = net_set_rollback_offered,
    .rollback_agreed = net_rollback_agreed,
    .set_frame_advantage = net_set_frame_advantage,
    .peer_frame_advantage = net_peer_frame_advantage,
    .speed_sample = net_speed_sample,
    .agree_rollback_delay = net_agree_rollback_delay,
    .rtt_median_ms = net_rtt_median_ms,
    .peer_ack_frame = net_peer_ack_frame,
    .mismatch_count = net_mismatch_count,
    .rollback_cost_update = net_rollback_cost_update,
};
