#pragma once
// The per-frame bridge between the game's frame loop and the session: the lockstep frame, the ring
// operations of the rollback loop, the sync check and the hand-over to the recorder.
#include <cstdint>

#include "netplay/session.h"

constexpr uint32_t NET_REPLAY_ALL_FRAMES = 0x7FFFFFFF;
constexpr uint32_t NET_PEER_HASH_GIVE_UP = 512;
constexpr uint32_t NET_SYNC_LINE_EVERY = 600;
constexpr uint32_t NET_DESYNC_LINES = 10;

void net_lockstep_frame_impl(uint32_t frame, uint64_t hash, NetInput out[2], bool neutral_local);
void net_rollback_mode_start(uint32_t frame);
void net_push_local_input(uint32_t frame, bool neutral, const NetInput* explicit_input);
NetInput net_local_input_at(uint32_t frame);
bool net_peer_input_at(uint32_t frame, NetInput* out);
uint32_t net_peer_input_count();
uint32_t net_wait_peer_inputs(uint32_t frame, uint32_t max_ms);
uint32_t net_wait_peer_input_frame(uint32_t frame);
void net_store_local_hash(uint32_t frame, uint64_t hash);
void net_rollback_tick();
void net_log_input_line(uint32_t frame, const NetInput inputs[2], uint64_t hash, bool predicted, bool flag);
bool net_session_failed();
void net_set_rollback_offered(bool on);
bool net_rollback_agreed();
void net_set_frame_advantage(int32_t advantage);
int8_t net_peer_frame_advantage();
uint32_t net_mismatch_count();
uint32_t net_peer_ack_frame();
void net_speed_sample(uint64_t waited_us);

void net_mismatch_window_start_impl(uint32_t frame);
uint32_t net_mismatch_count_since_impl();
uint32_t net_sync_checked_through_impl();
double net_speed_stats_impl();
bool net_pop_mismatch_frame_impl(uint32_t* frame);
uint32_t net_match_seed_impl();
uint32_t net_match_seed_or_session_impl();
void net_log_frame_note_impl(uint32_t frame, const char* text);
uint32_t net_scene_change_count_impl();
void net_flush_confirmed_frames_impl();
void net_force_local_buttons_impl(bool on, uint16_t buttons);
bool net_cross_program_match_impl();

// Caller holds the mutex.
void net_sync_check();
void net_record_confirmed_frames();
// This side's input for a frame: neutral below `local_input_count` (a frame's pad is read once).
NetInput net_local_input_for_frame(uint32_t frame);
