#pragma once
// What the layers below the replay player ask of it: opening the replay at session start, the
// recorded settings, the frame-by-frame answers (inputs, sync points, frame mapping, matches and
// their verdicts, capsules, round marks, the cursor) and the end. The replay layer defines
// `core_replay_playback_slots`; the functions declared here call through it. A null slot is a
// process without a player: nothing is played back and each call gives the answer noted below.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/core/net_slots.h"

struct CoreReplayPlaybackSlots {
    bool (*file_open)(const char* path);
    const char* (*last_error)();
    uint32_t (*recorded_slot)();
    uint32_t (*recorded_delay)();
    uint32_t (*recorded_seed)();
    uint32_t (*recorded_match_seed)();
    bool (*recorded_rollback)();
    bool (*peek_rollback)(const char* path);
    uint32_t (*sync_point)(uint32_t n, uint32_t frame);
    void (*inputs_at)(uint32_t frame, NetInput inputs[2]);
    void (*compare_hash)(uint32_t frame, uint64_t hash);
    uint32_t (*check_sync_point)(uint32_t index, int kind, uint32_t seed);
    bool (*sync_point_payload)(uint32_t index, uint64_t* clock, uint32_t counters[3]);
    int (*sync_point_kind)(uint32_t index);
    uint32_t (*start_match)();
    uint32_t (*current_match)();
    bool (*recorded_per_match_select_seed)();
    bool (*rule_select_start_filter)();
    bool (*rule_throw_breaks)();
    uint32_t (*effective_delay)();
    int (*recorded_unlocks_open)();
    int (*recorded_costumes)(uint32_t match, uint8_t* blocks);
    void (*match_began)(uint32_t frame);
    void (*match_over)(const char* winner, uint32_t p1, uint32_t p2, uint32_t frames, bool hash_known,
                       uint64_t hash, uint32_t end_frame);
    bool (*playing_live)();
    void (*seek_range)(uint32_t* lo, uint32_t* hi);
    uint32_t (*to_playback_frame)(uint32_t frame);
    uint32_t (*to_recorded_frame)(uint32_t frame);
    void (*mark_unverified_from)(uint32_t playback_frame);
    bool (*check_end)(uint32_t frame);
    void (*playback_over)(const char* reason);
    void (*error_result)(const char* replay_path, const char* error);
    bool (*cursor_save)(std::vector<uint8_t>* out);
    bool (*cursor_restore)(const uint8_t* bytes, size_t size);
    bool (*load_start_capsule)(uint32_t match, std::vector<uint8_t>* blob);
    void (*restart_at)(uint32_t match, uint32_t recorded_frame);
    std::vector<uint32_t> (*round_marks)();
    void (*set_wait_callback)(int (*tick)());
    int (*live_buffer_wait)(uint32_t frame, int (*tick)());
    const char* (*live_poll_end)();
};
extern const CoreReplayPlaybackSlots core_replay_playback_slots;

// Null: false, with the error "replay playback is not available in this build".
bool replay_file_open(const char* path);
const char* replay_last_error();
// Null: 0 (false) each.
uint32_t replay_recorded_slot();
uint32_t replay_recorded_delay();
uint32_t replay_recorded_seed();
uint32_t replay_recorded_match_seed();
bool replay_recorded_rollback();
// Whether the replay at the path was recorded in rollback mode (false: none, or unreadable).
bool replay_peek_rollback(const char* path);
// Null: `frame` (the barrier is passed where this PC reached it).
uint32_t replay_sync_point(uint32_t n, uint32_t frame);
// Null: the inputs are left as they are; the seed is kept; no payload.
void replay_inputs_at(uint32_t frame, NetInput inputs[2]);
// Null: nothing is compared.
void replay_compare_hash(uint32_t frame, uint64_t hash);
uint32_t replay_check_sync_point(uint32_t index, int kind, uint32_t seed);
bool replay_sync_point_payload(uint32_t index, uint64_t* clock, uint32_t counters[3]);
// Null: -1 (the recording has no such sync point).
int replay_sync_point_kind(uint32_t index);
// Null: match 1 starts and is current; the recording's rules are the game's own (no select seed,
// no START/SELECT filter, throw breaks on), its delay none, no unlock rule (-1), no costumes (0).
uint32_t replay_start_match();
uint32_t replay_current_match();
bool replay_recorded_per_match_select_seed();
bool replay_rule_select_start_filter();
bool replay_rule_throw_breaks();
uint32_t replay_effective_delay();
int replay_recorded_unlocks_open();
int replay_recorded_costumes(uint32_t match, uint8_t* blocks);
// Null: the verdict takes nothing.
void replay_match_began(uint32_t frame);
void replay_match_over(const char* winner, uint32_t p1, uint32_t p2, uint32_t frames, bool hash_known,
                       uint64_t hash, uint32_t end_frame);
// Null: no live stream, an empty seek range, frames as they are, nothing marked unverified, the
// recording never ends by itself and its end writes no result.
bool replay_playing_live();
void replay_seek_range(uint32_t* lo, uint32_t* hi);
uint32_t replay_to_playback_frame(uint32_t frame);
uint32_t replay_to_recorded_frame(uint32_t frame);
void replay_mark_unverified_from(uint32_t playback_frame);
bool replay_check_end(uint32_t frame);
void replay_playback_over(const char* reason);
void replay_error_result(const char* replay_path, const char* error);
// Null: an empty cursor (only an empty one restores), no start capsule, no round marks.
bool replay_cursor_save(std::vector<uint8_t>* out);
bool replay_cursor_restore(const uint8_t* bytes, size_t size);
bool replay_load_start_capsule(uint32_t match, std::vector<uint8_t>* blob);
void replay_restart_at(uint32_t match, uint32_t recorded_frame);
std::vector<uint32_t> replay_round_marks();
// A live stream's waits call `tick` every step (non-zero: stop waiting). Null: no live stream, so
// nothing waits (1: go on at once) and no end is polled (null).
void replay_set_wait_callback(int (*tick)());
int replay_live_buffer_wait(uint32_t frame, int (*tick)());
const char* replay_live_poll_end();
