#pragma once
// The netplay hook unit's shared state: the frame and thread state of the frame boundary, the
// match bookkeeping, the game addresses it maps, its settings and range lists, and its buffers.
// Process-wide, kept until the process ends. Members that threads other than the game's main
// guest thread touch are atomic single words; the rest are the main thread's.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "src/core/calls/ppu_context.h"
#include "src/core/pending.h"
#include "src/platform/hook_ranges.h"

// An event that lets one waiter through per signal.
struct HookAutoEvent {
    std::mutex lock;
    std::condition_variable cv;
    bool set = false;
    void signal();
    // True when signalled within `limit` (and clears it); false on time-out.
    bool wait_for(std::chrono::milliseconds limit);
    void clear();
};

// Reference addresses the unit maps, and their running-build counterparts.
namespace hook_us {
constexpr uint32_t KEYREAD_SEM = 0x104CB5C0, KEYREAD_REQUEST = 0x104CCDF4, FRAME_SEM = 0x106D4A30;
constexpr uint32_t SCENE_CHANGE = 0x104CCDF8, COUNTER_S = 0x104CCE3C, COUNTER_R = 0x104CCE40;
constexpr uint32_t CLOCKS = 0x106D4D88, TOC = 0x470540, SEED_A = 0x66784, SEED_B = 0x36921C;
constexpr uint32_t MATCH_DECIDED = 0x1008EBD5, ROUNDS_P1 = 0x100900D1, ROUNDS_P2 = 0x100909A1;
constexpr uint32_t MATCH_RULE = 0x1008EBAC, ROUNDS_TO_WIN = 0x1008EBD4, ROUND_STATE = 0x1009322C;
constexpr uint32_t LOADER = 0x10742880, DRAW = 0x1074BE80;
constexpr uint32_t KEY_BLOCK = 0x104CB5E0, PAD_RINGS = 0x104CCDFC, WINNER = 0x1008EBD6;
constexpr uint32_t FRAME_LOCK = 0x106D4D00, LOCK_TAKE = 0x3C6F00, LOCK_RELEASE = 0x3C6F20;
constexpr uint32_t FIGHTER_WORD = 0x10090030, MATCH_WORD = 0x1008F054;
constexpr uint32_t STEP_A = 0x9A204, STEP_B = 0x8F3A4, STEP_SCENE = 0x120764, STEP_PAD = 0x8F6F0;
constexpr uint32_t STEP_ADVANCE = 0x12071C, STEP_COUNT = 0x13F91C, GAME_FRAME = 0x1008EB9C;
constexpr uint32_t PHASE = 0x1008F070, SEED_WORD = 0x1008F0C4, OBJECT_PTR = 0x1008EBA0, CLOCK_V = 0x106D4D90;
constexpr uint32_t START_B = 0x1008F07C, START_C = 0x1009442C;
} // namespace hook_us
constexpr uint32_t HOOK_LOADER_SEM_OFFSET = 0x50;   // u32 in the loader object
constexpr uint32_t HOOK_DRAW_PENDING_OFFSET = 0xA8; // u64 in the draw object, 0 when none

struct HookAddrs {
    uint32_t keyread_sem, keyread_request, frame_sem, scene_change, counter_s, counter_r, clocks;
    uint32_t toc_word, seed_a, seed_b, match_decided, rounds_p1, rounds_p2, match_rule, rounds_to_win;
    uint32_t round_state, loader, draw, key_block, pad_rings, winner, frame_lock, lock_take, lock_release;
    uint32_t fighter_word, match_word, step_a, step_b, step_scene, step_pad, step_advance, step_count;
    uint32_t game_frame, phase, seed_word, object_ptr, clock_v, start_b, start_c;
};
extern HookAddrs hook_addrs;
// Translates every address above once, each with length 1 (the unit's start-up).
void hook_map_addresses();

constexpr uint32_t HOOK_HASH_RING = 64;
struct HookHashSlot {
    uint32_t tag; // frame + 1 when the slot holds that frame
    std::vector<uint8_t> bytes;
    std::string regions_json;
};

constexpr uint32_t HOOK_STALL_MIN = 120, HOOK_STALL_MAX = 600; // frames between test stalls

struct FrameBoundaryContext {
    int64_t main_tid = -1;
    PpuContext* parked_main = nullptr;
    uint32_t frame = 0, scene_counter = 0, main_loop_frames = 0, takeover_frame = 0;
    int32_t start_mode = 0;
    uint32_t start_frame = 0;
    std::atomic<uint8_t> start_request{0}, pause_request{0};
    std::atomic<uint8_t> lockstep_on{0};
    uint8_t pads_taken = 0, idle = 0, paused = 0, resume_pending = 0, loading = 0, driven = 0;
    std::atomic<uint64_t> applied[2]; // NetInput of player 1 and 2, one word each
    std::atomic<uint8_t> hold_mask{0};
    std::atomic<uint16_t> held[2];
    uint32_t tls_generator = 0;
    uint8_t late_input = 0, control_dir = 0;
    std::atomic<uint32_t> keyread_in_wait{0}, keyread_waits{0}, keyread_wakes{0};
    std::atomic<uint8_t> keyread_stopped{0};
    std::atomic<uint32_t> keyread_posts_in_flight{0}, keyread_posts_dropped{0};
    HookAutoEvent keyread_event;
    std::atomic<uint8_t> exit_latch{0};
    std::atomic<const char*> end_reason{nullptr};
    // Loader drain.
    uint8_t drain[HOOK_DRAIN_SLOTS] = {};
    uint8_t drain_waited[HOOK_DRAIN_SLOTS] = {};
    HookAutoEvent drain_event;
    uint32_t loader_sem = 0;
    std::atomic<uint32_t> side_drain_sem{0};
    // Test stall (QV_TEST_HITCH).
    uint32_t stall_ms = 0, stall_min = HOOK_STALL_MIN, stall_max = HOOK_STALL_MAX, stall_countdown = 0,
             stalls = 0;
    uint64_t stall_rng = 0;
    // State-hash bookkeeping.
    HookHashSlot hash_ring[HOOK_HASH_RING];
    uint32_t hashed_frame = 0;
    bool cross_program = false;
    uint32_t unresolved_items = 0;
    uint32_t dynamic_object = 0;
    bool crt_validated = false;
    uint32_t desync_dumps = 0;
};
extern FrameBoundaryContext hook_fbc;

// A NetInput in its atomic word and back.
uint64_t hook_input_word(const NetInput& in);
NetInput hook_input_of(uint64_t word);
NetInput hook_neutral_input();

struct HookPendingResult {
    bool pending = false;
    uint32_t end_frame = 0;
    uint8_t p1_score = 0, p2_score = 0;
    uint64_t hash = 0;
    bool hash_known = false;
    uint64_t seen_ms = 0;
};

struct HookMatchState {
    std::mutex id_lock; // guards the three texts
    std::string match_id, last_reported_id, result_file;
    int32_t rounds_to_win = 0;
    int32_t press_frames[2] = {-1, -1};
    bool on_lost_idle = false, on_lost_noted = false;
    uint32_t match_start_frame = 0;
    bool match_over_seen = true, match_begun = false;
    uint32_t matches = 0;
    HookPendingResult result;
};
extern HookMatchState hook_match;

// Replay checkpoints kept for playback: the newest few, ordered by frame.
struct HookCheckpoint {
    uint32_t frame;
    std::vector<uint8_t> bytes; // u32 raw size, then the zlib stream
};
struct HookCheckpointCache {
    uint32_t capacity = 0, interval = 0;
    std::vector<HookCheckpoint> entries;
};
extern HookCheckpointCache replay_checkpoint_cache;
constexpr uint32_t HOOK_CHECKPOINT_CAPACITY = 8, HOOK_CHECKPOINT_INTERVAL = 300;

// The two policy buffers (the START ring and the health ring).
constexpr size_t HOOK_START_RING_BYTES = 61440, HOOK_HEALTH_RING_BYTES = 81920;
extern uint8_t hook_start_ring[HOOK_START_RING_BYTES];
extern uint8_t hook_health_ring[HOOK_HEALTH_RING_BYTES];
void hook_clear_policy_buffers();

constexpr uint32_t HOOK_FRAME_LIST_MAX = 64;
constexpr uint32_t HOOK_DESYNC_DUMP_LIMIT = 20;
constexpr uint32_t HOOK_PAGE_HASH_INTERVAL = 60;
constexpr uint32_t HOOK_DRAIN_HOLD_FRAME = 5;

struct NetHookSettings {
    bool passive = false, trace = false;
    int32_t pads = 2;
    std::vector<HashRange> hash, skips, dump_ranges;
    bool hash_set = false;
    bool desync_dump = false;
    uint32_t desync_limit = HOOK_DESYNC_DUMP_LIMIT;
    uint32_t hash_dump_from = 1, hash_dump_to = 0;
    bool takeover_test = false;
    HashRange page_hash{0, 0};
    uint32_t page_hash_interval = HOOK_PAGE_HASH_INTERVAL;
    std::vector<uint32_t> shot_frames, dump_frames;
    std::string shot_gate;
    int64_t shot_request = -1;
    uint32_t drain_hold_ms = 0, drain_hold_frame = HOOK_DRAIN_HOLD_FRAME;
    bool side_drain = true;
};
extern NetHookSettings hook_settings;

// QV_TEST_HITCH ("ms:min:max"): ms always from the first field; min and max only when all three
// were read, min is not 0 and max >= min. Seeds the generator and draws the first countdown.
void hook_read_hitch(const char* text, FrameBoundaryContext* fbc);
// The next xorshift draw and the countdown to the next stall.
uint64_t hook_stall_next(FrameBoundaryContext* fbc);
