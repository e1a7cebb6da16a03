#pragma once
// The round's first state in Practice: a capsule of the whole guest state with its generators,
// the main thread's registers and the reader semaphore's count, kept once the round runs and the
// loaders rest, and put back when the driver resets, keeping the options the player changed in
// the game's pause menu since and the game's training-dummy setting.
#include <cstdint>
#include <vector>

#include "src/core/calls/ppu_context.h"

constexpr int PR_OPTION_WORDS = 48, PR_OPTION_RANGE1_WORDS = 36;
constexpr uint32_t PR_KEEP_WAIT_MAX = 120, PR_RESTORE_WAIT_MAX = 120, PR_QUIET_TRIES = 50,
                   PR_IDLE_BEFORE_TEST = 29;
constexpr uint32_t PR_LOADER_SEMAPHORES[2] = {8, 10};
constexpr uint32_t PR_DRAIN_MAX = 64, PR_ATRAC_RINGS_MAX = 16, PR_SEMAPHORE_IDS = 256;

enum PracticeRoundOp { PRO_KEEP = 1, PRO_RESTORE = 2, PRO_FORGET = 3, PRO_QUERY = 4 };

struct PracticeRoundAddrs {
    uint32_t options1 = 0x1008EBF0, options2 = 0x1008EFE0;
    uint32_t reader_id = 0x1009FE2C;
    uint32_t loader_record = 0x1009FE28;
    uint32_t loader_a = 0x10742880, loader_b = 0x1074BE80;
    uint32_t frame_sem = 0x106D4A30;
};
constexpr uint32_t PR_LOADER_A_SEM = 0x50, PR_LOADER_B_PENDING = 0xA8, PR_LOADER_RECORD_A = 0x08,
                   PR_LOADER_RECORD_B = 0x14;

struct PracticeRoundState {
    bool kept = false;
    std::vector<uint8_t> capsule, generators;
    PpuContext context{};
    uint32_t reader_id = 0;
    int32_t reader_count = -1;
};

// What `practice_round_state` asks of the runtime: a test program puts fakes in its place.
struct PracticeRoundOps {
    bool (*allowed)(PpuContext** main);
    bool (*quiet)();
    void (*sleep_ms)();
    bool (*save)(std::vector<uint8_t>* capsule, std::vector<uint8_t>* generators);
    bool (*generators_fit)(const std::vector<uint8_t>& generators);
    bool (*load)(const std::vector<uint8_t>& capsule, const std::vector<uint8_t>& generators);
};
extern PracticeRoundOps practice_round_ops;

struct PracticeRoundFrame {
    uint32_t keep_wait = 0, restore_wait = 0;
    bool paused = false, snapshot_valid = false;
    uint32_t snapshot[PR_OPTION_WORDS] = {};
    bool changed[PR_OPTION_WORDS] = {};
    uint32_t changed_values[PR_OPTION_WORDS] = {};
    uint32_t restores = 0;
};

extern PracticeRoundState practice_round;
extern PracticeRoundFrame practice_round_frame_state;
extern PracticeRoundAddrs practice_round_addrs;

void practice_round_start_frame();
// 1 done (query: kept), 0 not now, -1 refused.
int32_t practice_round_state(int32_t op);
bool practice_loaders_quiet();
void practice_option_words_apply();
void practice_exclude_atrac_rings();
void practice_drain_game_semaphore(PpuContext* ctx);
uint64_t practice_state_hash();
// The runtime's own answers, as qvra runs them.
void practice_round_ops_default();
void practice_round_reset();
