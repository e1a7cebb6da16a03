// What the layers below ask of the player, filled at link time. The few entries whose form the
// callers below fix differently are adapted here.
#include "replay/live_reader.h"
#include "replay/playback.h"
#include "replay/verdicts.h"
#include "src/core/replay_playback_slots.h"

// constinit demands constant initialisation, so the pointers are in place before dynamic
// initialisers run in any file. The designated initialisers must keep the order in which
// CoreReplayPlaybackSlots declares its fields, and the lambdas must stay without captures, or they
// no longer convert to plain function pointers.
constinit const CoreReplayPlaybackSlots core_replay_playback_slots = {
    .file_open = rp::replay_file_open,
    .last_error = [] { return rp::replay_last_error().c_str(); },
    .recorded_slot = rp::replay_recorded_slot,
    .recorded_delay = rp::replay_recorded_delay,
    .recorded_seed = rp::replay_recorded_seed,
    .recorded_match_seed = rp::replay_recorded_match_seed,
    .recorded_rollback = rp::replay_recorded_rollback,
    .peek_rollback = rp::replay_peek_rollback,
    .sync_point = rp::replay_sync_point,
    .inputs_at = rp::replay_inputs_at,
    .compare_hash = rp::replay_compare_hash,
    .check_sync_point =
        [](uint32_t index, int kind, uint32_t seed) {
            // The slot passes kind as an int and the player takes it unsigned, so a negative kind
            // would arrive as a large number, -1 as 4294967295.
            return rp::replay_check_sync_point(index, static_cast<uint32_t>(kind), seed);
        },
    .sync_point_payload = rp::replay_sync_point_payload,
    .sync_point_kind = rp::replay_sync_point_kind,
    .start_match = rp::replay_start_match,
    .current_match = rp::replay_current_match,
    .recorded_per_match_select_seed = rp::replay_recorded_per_match_select_seed,
    .rule_select_start_filter = rp::replay_rule_select_start_filter,
    .rule_throw_breaks = rp::replay_rule_throw_breaks,
    .effective_delay = rp::replay_effective_delay,
    .recorded_unlocks_open = [] { return static_cast<int>(rp::replay_recorded_unlocks_open()); },
    .recorded_costumes = [](uint32_t match,
                            uint8_t* blocks) { return rp::replay_recorded_costumes(match, blocks) ? 1 : 0; },
    .match_began = rp::replay_match_began,
    .match_over = rp::replay_match_over,
    .playing_live = rp::replay_playing_live,
    .seek_range = rp::replay_seek_range,
    .to_playback_frame = rp::replay_to_playback_frame,
    .to_recorded_frame = rp::replay_to_recorded_frame,
    .mark_unverified_from = rp::replay_mark_unverified_from,
    .check_end = rp::replay_check_end,
    .playback_over = rp::replay_playback_over,
    .error_result = rp::replay_error_result,
    .cursor_save =
        [](std::vector<uint8_t>* out) {
            // The slot has to return a bool, but nothing is taken from the player's own call, so a
            // save through this table reports success in all cases.
            rp::replay_cursor_save(out);
            return true;
        },
    .cursor_restore = rp::replay_cursor_restore,
    .load_start_capsule =
        [](uint32_t match, std::vector<uint8_t>* blob) {
            // The player hands back the start frame through a pointer, for which the slot has no
            // parameter. It lands in this local and is dropped; the caller gets only the result
            // and the blob.
            uint32_t start_frame = 0;
            return rp::replay_load_start_capsule(match, &start_frame, blob);
        },
    .restart_at = rp::replay_restart_at,
    .round_marks = rp::replay_round_marks,
    .set_wait_callback = rp::replay_set_wait_callback,
    .live_buffer_wait = rp::replay_live_buffer_wait,
    .live_poll_end = rp::replay_live_poll_end,
};
