#pragma once
// A session's start, connection, failures, barrier, goodbye and end.
#include <cstdint>

// Reads the settings, binds the socket and starts the threads (the first time).
void net_session_start();
// Replay mode: a live stream's session record came after the start; the session takes the
// recorded side, delay and seeds again.
void net_replay_live_reload();
void net_session_start_once_impl();
bool net_session_restart_impl();
void net_session_end_impl(const char* reason);
// The handshake is complete (caller holds the mutex).
void net_on_connected();
void net_wait_connected_impl();
uint32_t net_scene_change_barrier_impl(uint32_t frame);
const char* net_connect_failure_reason_impl();
const char* net_peer_lost_reason_impl();
void net_send_bye();
void net_set_loading_impl(bool loading);
void net_abort_match_impl(const char* reason, const char* text);
void net_set_failure_callback_impl(uint8_t (*failed)(const char* reason));
// Ends the session, closes the socket and forgets every setting and the log file: a test
// program's fresh start (the threads stay).
void net_session_test_reset();
