#pragma once
// What the layers below the replay recorder ask of it: the recording entry points that the
// session, the confirmed-frame hand-over and the frame handler call. The replay layer defines
// `core_replay_slots`; the functions declared here call through it. A null slot is a process
// without a recorder: nothing is recorded and every call returns at once.
#include <cstdint>
#include <vector>

#include "src/core/net_slots.h"

// One scene-change barrier as the frame handler reports it: the frame this PC reached it, the
// frame play went on, the reseed value (0 for kind 4) and the game words read there.
struct ReplaySyncPoint {
    uint32_t kind, frame, barrier_frame, seed;
    bool has_payload;
    uint64_t clock;
    uint32_t counters[3];
};

struct CoreReplaySlots {
    bool (*recording_active)();
    void (*recorder_start)(uint32_t slot, const char* build, uint32_t seed);
    void (*recorder_stop)(const char* reason);
    void (*live_handshake)(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed);
    void (*record_session)(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed);
    void (*record_rollback_delay)(int32_t delay);
    void (*record_inputs)(uint32_t frame, const NetInput& p1, const NetInput& p2);
    void (*record_hash)(uint32_t frame, uint64_t hash);
    void (*record_sync_point)(const ReplaySyncPoint& point);
    void (*begin_match)(uint32_t frame);
    void (*end_match)(const char* winner, uint32_t score1, uint32_t score2, const char* reason,
                      uint32_t frames, bool hash_valid, uint64_t hash, uint32_t desync, uint32_t end_frame);
    void (*mark_round)(uint32_t frame);
    void (*attach_start_capsule)(uint32_t frame, const std::vector<uint8_t>& blob);
    void (*frame_end)(uint32_t frame);
};
extern const CoreReplaySlots core_replay_slots;

bool replay_recording_active();
void replay_recorder_start(uint32_t slot, const char* build, uint32_t seed);
void replay_recorder_stop(const char* reason);
void replay_live_handshake(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed);
void replay_record_session(uint32_t match_seed, bool rollback, uint32_t input_delay, bool mixed);
void replay_record_rollback_delay(int32_t delay);
void replay_record_inputs(uint32_t frame, const NetInput& p1, const NetInput& p2);
void replay_record_hash(uint32_t frame, uint64_t hash);
void replay_record_sync_point(const ReplaySyncPoint& point);
void replay_begin_match(uint32_t frame);
void replay_end_match(const char* winner, uint32_t score1, uint32_t score2, const char* reason,
                      uint32_t frames, bool hash_valid, uint64_t hash, uint32_t desync, uint32_t end_frame);
void replay_mark_round(uint32_t frame);
void replay_attach_start_capsule(uint32_t frame, const std::vector<uint8_t>& blob);
void replay_frame_end(uint32_t frame);
