#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/core/net_slots.h"

struct PpuContext;

// Gameplay clips: off until the clip recorder is built; the mixer offers it every block.
bool clip_enabled();
int64_t clip_clock_100ns();
void clip_push_audio(const float* samples, uint32_t frames, int64_t time);

// Match control and practice: no practice runs, no prompt holds the pads. Its log writes
// "[df] text" on standard error.
[[gnu::format(printf, 1, 2)]] void fight_log(const char* format, ...);
bool fight_practice_active();
bool ui_prompt_holds_pads();
void practice_frame(uint16_t* p1, uint16_t* p2);
void practice_round_start_frame();

// Built by the rollback engine (rollback/prefix_guard.h, rollback/cross_hash.h), declared here
// for the hooks below it. The prefix block for the state hash: fills `block` (zero when the
// reference is unavailable), returns its unresolved items.
constexpr uint32_t RB_PREFIX_GUARD_BYTES = 344;
uint32_t rb_prefix_guard(uint8_t (&block)[RB_PREFIX_GUARD_BYTES]);
// Rewrites pointer words of a range copied at reference address `us` to the reference layout;
// returns the items it could not resolve.
uint32_t cross_hash(uint32_t us, uint8_t* bytes, uint32_t length, bool running_eu_online);

// Netplay's local features: no connection line, no screen side, no timing switch.
void net_connection_line_tick();
void net_update_screen_side();
void net_check_eu_timing();

// Replays: nothing is recorded or played back.
bool replay_recording_active();
void replay_record_session(uint32_t seed, bool rollback, uint32_t input_delay, bool cross_program);
void replay_inputs_at(uint32_t frame, NetInput inputs[2]);
uint32_t replay_check_sync_point(uint32_t index, int kind, uint32_t seed);
void replay_frame_end(uint32_t frame);
uint32_t replay_start_match();
bool replay_recorded_per_match_select_seed();
// Replays and the rollback loop: no recording tells whether it used rollback, the delay goes
// unrecorded.
bool replay_recorded_rollback();
bool replay_peek_rollback(const char* path);
void replay_record_rollback_delay(int32_t delay);

// Match control and the in-game UI: no prompt, no overlay, no match driver (no match, no fight
// state, no rules).
constexpr int32_t FIGHT_MODE_UNKNOWN = -1;
void ui_prompt_frame();
void training_overlay_frame(PpuContext* ctx);
uint32_t fight_match_index();
bool fight_state_is_fight();
uint32_t fight_rules_word();

// Replays at a session's end: nothing recorded to stop.
void replay_recorder_stop(const char* why);
// Match control: the window-close report and the debug frame hook do nothing yet.
void fight_report_window_closed();
void fight_debug_frame_hook(PpuContext* ctx);

// Netplay session and replays at the game's cellPadInit: no session to start, no replay waits.
void replay_set_wait_callback(int (*tick)());
bool net_screen_side_always_left();
bool net_fight_script_env_set();
// The netplay layer's "cellPadGetData(always left)": passes the call to the ordinary handler.
void net_pad_get_data_always_left(PpuContext* ctx);
bool replay_rule_select_start_filter();

// Replays: the recorder's match record and the playback's verdict take nothing.
void replay_end_match(const char* winner, uint32_t p1, uint32_t p2, const char* reason, uint32_t frames,
                      bool hash_known, uint64_t hash, uint32_t mismatches, uint32_t end_frame);
void replay_match_over(const char* winner, uint32_t p1, uint32_t p2, uint32_t frames, bool hash_known,
                       uint64_t hash, uint32_t end_frame);

// Match rules: no mismatch window, no extra buttons; replays record no sync point, have no
// payload to restore, open no match record; outside playback throw breaks apply and the delay is
// the recording's (none).
struct ReplaySyncPoint {
    uint32_t kind, frame, barrier_frame, seed;
    bool has_payload;
    uint64_t clock;
    uint32_t counters[3];
};
void replay_record_sync_point(const ReplaySyncPoint& point);
bool replay_sync_point_payload(uint32_t index, uint64_t* clock, uint32_t counters[3]);
void replay_begin_match(uint32_t frame);
void replay_match_began(uint32_t frame);
bool replay_rule_throw_breaks();
uint32_t replay_effective_delay();
// Replays: no recording is played back, so no recorded unlock rule (-1).
int replay_recorded_unlocks_open();

// Replay playback: no live stream, the seek range and frames are the recording's as they are
// (empty), nothing is marked unverified, the end writes no result.
bool replay_playing_live();
void replay_seek_range(uint32_t* lo, uint32_t* hi);
uint32_t replay_to_playback_frame(uint32_t frame);
uint32_t replay_to_recorded_frame(uint32_t frame);
void replay_mark_unverified_from(uint32_t recorded_frame);
void replay_playback_over(const char* reason);

// Replay checkpoints' neighbours: no playback cursor, no match driver state (both parts empty, and
// only an empty part restores), no start capsule, no round marks, nothing to reset or record.
bool fight_driver_state_save(std::vector<uint8_t>* out);
bool fight_driver_state_restore(const uint8_t* bytes, size_t size, bool apply);
bool replay_cursor_save(std::vector<uint8_t>* out);
bool replay_cursor_restore(const uint8_t* bytes, size_t size);
void practice_exclude_atrac_rings();
void practice_drain_game_semaphore(PpuContext* ctx);
uint32_t replay_current_match();
bool replay_load_start_capsule(uint32_t match, std::vector<uint8_t>* blob);
void replay_restart_at(uint32_t match, uint32_t recorded_frame);
void replay_error_result(const char* replay_path, const char* error);
void replay_attach_start_capsule(uint32_t frame, const std::vector<uint8_t>& blob);
void replay_mark_round(uint32_t frame);
std::vector<uint32_t> replay_round_marks();
void net_replay_seek_reset(uint32_t frame, uint32_t barriers);
// Replay playback's ends: the recording never ends by itself here, no live stream waits.
bool replay_check_end(uint32_t frame);
const char* replay_live_poll_end();
int replay_live_buffer_wait(uint32_t frame, int (*tick)());

// Costumes' neighbours: no session offers or receives a table, no replay recorded blocks, no
// fight has started (both models -1).
bool net_api_costume_table_offered();
void net_api_offer_costume_table(const uint8_t* bytes, size_t size);
bool net_api_peer_costume_table(uint8_t* buffer, size_t capacity, int* size);
int replay_recorded_costumes(uint32_t match, uint8_t* blocks);
void fight_player_models(int32_t models[2]);
