#pragma once
// What the rollback loop asks of the netplay session above it: the session's mode and slot, the
// input rings of the rollback bridge, the hash hand-over, the waits and the time-sync samples.
// The netplay layer defines `rb_net_session_slots` with every slot set.
#include <cstdint>

#include "src/core/net_slots.h"

struct RbNetSessionSlots {
    uint32_t (*mode)();
    bool (*replay_mode)();
    uint32_t (*player_slot)();
    bool (*cross_program_match)();
    bool (*pop_mismatch_frame)(uint32_t* frame);
    void (*rollback_mode_start)(uint32_t frame);
    // This side's input of a frame: neutral, explicit, or (both false/null) the player's own.
    void (*push_local_input)(uint32_t frame, bool neutral, const NetInput* explicit_input);
    NetInput (*local_input_at)(uint32_t frame);
    bool (*peer_input_at)(uint32_t frame, NetInput* out);
    uint32_t (*peer_input_count)();
    uint32_t (*wait_peer_inputs)(uint32_t frame, uint32_t max_ms);
    uint32_t (*wait_peer_input_frame)(uint32_t frame);
    void (*store_local_hash)(uint32_t frame, uint64_t hash);
    void (*rollback_tick)();
    void (*log_input_line)(uint32_t frame, const NetInput inputs[2], uint64_t hash, bool predicted,
                           bool flag);
    bool (*session_failed)();
    void (*set_rollback_offered)(bool on);
    bool (*rollback_agreed)();
    void (*set_frame_advantage)(int32_t advantage);
    int8_t (*peer_frame_advantage)();
    void (*speed_sample)(uint64_t waited_us);
    uint32_t (*agree_rollback_delay)();
    int32_t (*rtt_median_ms)();
    uint32_t (*peer_ack_frame)();
    uint32_t (*mismatch_count)();
    void (*rollback_cost_update)(double live_ms, double restore_ms, double resim_ms);
};
extern const RbNetSessionSlots rb_net_session_slots;

// The session the loop talks to: the netplay layer's, or a test program's fake (null: back to the
// netplay layer's).
const RbNetSessionSlots& rb_net_session();
void rb_net_use_session(const RbNetSessionSlots* fake);
