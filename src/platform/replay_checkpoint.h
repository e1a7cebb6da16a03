#pragma once
// Replay checkpoints: the blob that puts the game and the hook unit back at a frame boundary, its
// capture and checked restore, the recorder's match-start capsules, the command-file checkpoint
// cache with its seek, and the round marks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/core/calls/ppu_context.h"
#include "src/platform/hook_state.h"

// The fixed block, little-endian.
constexpr uint32_t RCP_TAG = 0x32565251; // "QRV2"
constexpr uint32_t RCP_VERSION = 1;
constexpr size_t RCP_OFF_FRAME = 8, RCP_OFF_SCENE = 12, RCP_OFF_BARRIERS = 16, RCP_OFF_MATCH_START = 20,
                 RCP_OFF_MATCH_ENDS = 24, RCP_OFF_MATCH_INDEX = 28, RCP_OFF_READER = 32, RCP_OFF_TOKENS = 36,
                 RCP_OFF_OVER_SEEN = 40, RCP_OFF_BEGUN = 41, RCP_OFF_LOADING = 42, RCP_OFF_INPUT1 = 44,
                 RCP_OFF_INPUT2 = 50, RCP_OFF_START_RING = 56, RCP_OFF_HEALTH_RING = 61496,
                 RCP_OFF_RESULT = 143416, RCP_OFF_CONTEXT = 143456, RCP_FIXED = 144560;
constexpr size_t RCP_MIN = 144564;
constexpr uint32_t RCP_RAW_MAX = 0x0A000000; // 160 MiB
constexpr uint32_t RCP_READER_US = 0x1009FE2C;
constexpr uint32_t RCP_ROUND_MARK_STATES[2] = {4, 5};
constexpr uint32_t RCP_START_MATCH_MIN = 2;
constexpr int RCP_EXIT_CAPSULE = 2;
// How far below the main thread's stack top a checkpoint's r1 may lie.
constexpr uint32_t RCP_MAIN_STACK_BYTES = 0x100000;
static_assert(RCP_OFF_HEALTH_RING == RCP_OFF_START_RING + HOOK_START_RING_BYTES);
static_assert(RCP_OFF_RESULT == RCP_OFF_HEALTH_RING + HOOK_HEALTH_RING_BYTES);
static_assert(RCP_FIXED == RCP_OFF_CONTEXT + sizeof(PpuContext));

// The four parts' owners: the rollback engine's capsule and generators, the match driver, the
// playback cursor. Tests put recording fakes here.
struct ReplayCheckpointParts {
    bool (*capsule_save)(std::vector<uint8_t>* out);
    bool (*capsule_load)(const std::vector<uint8_t>* capsule);
    bool (*driver_save)(std::vector<uint8_t>* out);
    bool (*driver_restore)(const uint8_t* bytes, size_t size, bool apply);
    bool (*rand_save)(std::vector<uint8_t>* out);
    bool (*rand_load)(const uint8_t* bytes, size_t size, bool apply);
    bool (*cursor_save)(std::vector<uint8_t>* out);
    bool (*cursor_restore)(const uint8_t* bytes, size_t size);
};
extern ReplayCheckpointParts replay_checkpoint_parts;
void replay_checkpoint_parts_default();

// The blob's four parts as they lie in it (views into the blob).
struct ReplayCheckpointView {
    const uint8_t* part[4];
    uint32_t size[4];
};
// The structural checks of a restore's first step: false when the blob is malformed. `ctx` is the
// live main context (its r13 must match; the blob's r1 must lie in the main thread's stack).
bool replay_checkpoint_parse(const uint8_t* blob, size_t size, const PpuContext& ctx,
                             ReplayCheckpointView* out);

bool replay_checkpoint_capture(PpuContext* ctx, std::vector<uint8_t>* out);
bool replay_checkpoint_restore(PpuContext* ctx, const std::vector<uint8_t>& blob, uint32_t start_match);
// Inserts or replaces the entry of `frame`, then keeps the newest HOOK_CHECKPOINT_CAPACITY.
void replay_checkpoint_cache_put(HookCheckpointCache* cache, uint32_t frame, std::vector<uint8_t> bytes);
// Restores the latest cached checkpoint at or before target - 1 when the boundary is ready.
bool replay_checkpoint_seek(PpuContext* ctx, uint32_t target, bool ready);
// The cached bytes ([u32 raw size][zlib]) back to the blob; false with the inflate line.
bool replay_checkpoint_unpack(const std::vector<uint8_t>& entry, std::vector<uint8_t>* blob);
bool replay_checkpoint_pack(const std::vector<uint8_t>& blob, std::vector<uint8_t>* entry);

// The replay and recording step of the frame boundary.
void hook_replay_record_step(PpuContext* ctx, uint32_t frame);
// The boundary's readiness for checkpoints.
bool replay_boundary_ready(uint32_t frame);
// The pending round frames the status file shows.
const std::vector<uint32_t>& replay_pending_rounds();
// The step's own state back to its start (tests).
void replay_checkpoint_reset();
// The main thread's stack top for the context check (boot's choice; tests set it).
void replay_checkpoint_set_stack_top(uint32_t top);
