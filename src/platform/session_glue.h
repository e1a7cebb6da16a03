#pragma once
// The contract between the match driver and the netplay hook unit: session set-up and end, the
// match environment, start and pause requests, held buttons and the result of a finished match.
// All on the main guest thread.
#include <cstdint>

bool hook_session_setup();
// Writes the pending result once the peers compared its end frame's sync hash, after 3 s, or
// at once with `force`.
void hook_result_flush(bool force);
void hook_session_env();
void hook_session_end(const char* reason);
const char* hook_take_end_reason();
void hook_session_fail(const char* reason, const char* message);
uint8_t qv_netplay_start();
uint8_t hook_request_pause();
void hook_pad_hold(int player, bool hold, uint16_t buttons);
bool hook_net_active();
int hook_netplay_owns_pads();
bool hook_match_end_confirmed();
uint32_t hook_local_player();
void hook_next_match(const char* id);
uint32_t hook_random_stage();

// QV_TEST_SKIP_PRESS: "a" or "a:b" (b defaults to a; a negative value becomes -1). False, with
// both left as they were, when the text has no number first.
bool hook_parse_skip_press(const char* text, int32_t out[2]);
// QV_NET_START: the start mode (0 boot, 1 external, 2 a fixed main-loop frame) for `text`, and
// the frame for mode 2; other texts keep `mode`.
int32_t hook_parse_start(const char* text, int32_t mode, uint32_t* frame);
// QV_NET_ROUNDS: 1..5, else 0.
int32_t hook_parse_rounds(const char* text);
