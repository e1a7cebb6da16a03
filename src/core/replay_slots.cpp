/*
 * Passes recording events on to the replay recorder through `core_replay_slots`, one function per
 * slot. Each call tests its own slot, so a table may be filled in part. No state is kept and no
 * order of calls is checked here. Apart from replay_recording_active the functions return nothing,
 * so a caller cannot learn from them whether an event was recorded.
 */
#include "src/core/replay_slots.h"

// A missing slot and an idle recorder both read as false.
bool replay_recording_active() {
    return core_replay_slots.recording_active && core_replay_slots.recording_active();
}
void replay_recorder_start(uint32_t slot, const char* build, uint32_t seed) {
    if (core_replay_slots.recorder_start) core_replay_slots.recorder_start(slot, build, seed);
}
void replay_recorder_stop(const char* reason) {
    if (core_replay_slots.recorder_stop) core_replay_slots.recorder_stop(reason);
}
// Takes the same arguments as replay_record_session but has a slot of its own; calling one does
// not trigger the other.
void replay_live_handshake(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed) {
    if (core_replay_slots.live_handshake)
        core_replay_slots.live_handshake(match_seed, rollback, input_delay, mixed);
}
void replay_record_session(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed) {
    if (core_replay_slots.record_session)
        core_replay_slots.record_session(match_seed, rollback, input_delay, mixed);
}
void replay_record_rollback_delay(int32_t delay) {
    if (core_replay_slots.record_rollback_delay) core_replay_slots.record_rollback_delay(delay);
}
// Both inputs go on by reference, with no copy made here.
void replay_record_inputs(uint32_t frame, const NetInput& p1, const NetInput& p2) {
    if (core_replay_slots.record_inputs) core_replay_slots.record_inputs(frame, p1, p2);
}
void replay_record_hash(uint32_t frame, uint64_t hash) {
    if (core_replay_slots.record_hash) core_replay_slots.record_hash(frame, hash);
}
void replay_record_sync_point(const ReplaySyncPoint& point) {
    if (core_replay_slots.record_sync_point) core_replay_slots.record_sync_point(point);
}
void replay_begin_match(uint32_t frame) {
    if (core_replay_slots.begin_match) core_replay_slots.begin_match(frame);
}
void replay_end_match(const char* winner, uint32_t score1, uint32_t score2, const char* reason,
                      uint32_t frames, bool hash_valid, uint64_t hash, uint32_t desync, uint32_t end_frame) {
    if (core_replay_slots.end_match)
        core_replay_slots.end_match(winner, score1, score2, reason, frames, hash_valid, hash, desync,
                                    end_frame);
}
void replay_mark_round(uint32_t frame) {
    if (core_replay_slots.mark_round) core_replay_slots.mark_round(frame);
}
// The blob is handed on by reference; a recorder that needs the bytes after the call has to copy
// them.
void replay_attach_start_capsule(uint32_t frame, const std::vector<uint8_t>& blob) {
    if (core_replay_slots.attach_start_capsule) core_replay_slots.attach_start_capsule(frame, blob);
}
void replay_frame_end(uint32_t frame) {
    if (core_replay_slots.frame_end) core_replay_slots.frame_end(frame);
}
