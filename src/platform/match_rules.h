#pragma once
// The rules of an online or driven match, applied at each lockstep frame on the main guest
// thread: sync points, rounds to win, match start and pause, the START filter and allowance, the
// training rules, the throw-break switch and the detection of a match's end with its score.
#include <cstdint>

#include "src/core/pending.h"

constexpr int HOOK_SYNC_PAUSE = 4;
constexpr uint32_t HOOK_ROLLBACK_UNDO_FRAMES = 600;

uint32_t hook_sync_point_seed(int kind, uint32_t seed);
void hook_sync_point_record(int kind, uint32_t frame, uint32_t agreed, uint32_t seed);
void hook_sync_point_restore();
void hook_game_clock_advance(uint32_t frames);
void hook_rounds_to_win();
void hook_match_start(uint32_t frame);
void hook_lockstep_pause(uint32_t frame);
// Returns the extra buttons it handed to the netplay layer (START on the test-press frames).
uint16_t hook_start_allowance(uint32_t frame);
void hook_start_allowance_reset();
int hook_fight_phase_kind();
void hook_start_filter(uint32_t frame, NetInput inputs[2], bool counting);
void hook_training_refill(uint32_t frame, NetInput inputs[2], bool counting);
void hook_throw_break_rule();
void hook_match_end_check(uint32_t frame, bool hash_known, uint64_t hash);
// The same with the rollback loop's state given.
void hook_match_end_step(uint32_t frame, bool hash_known, uint64_t hash, bool rollback_running);

// The score of a match end from the decided byte, the rounds to win, the winner byte and both
// round counts: false when the counts did not fit and the score came from the decided byte.
struct HookMatchScore {
    uint32_t p1, p2;
    bool counts_fit;
};
HookMatchScore hook_match_score(uint8_t decided, uint8_t rounds_to_win, uint8_t winner, uint8_t c1,
                                uint8_t c2);

// Tests: the START statistics and allowance state back to their start.
void hook_match_rules_reset();

// The offline aid (QV_AUTO_SKIP_OFFLINE=1): START after each round on the game's pad words of
// port 1 and 2, on the port the fighters' inputs show is played.
void hook_offline_auto_skip(uint16_t* w1, uint16_t* w2);
// Whether the aid is switched on (its switch read, and its line logged, on the first ask).
bool hook_offline_auto_skip_on();
// Whether a port's evidence makes it the played one: at least 4 presses, 75 % seen by a fighter.
bool hook_offline_port_good(uint32_t presses, uint32_t seen);
// Tests: the aid's state as before its first call.
void hook_offline_auto_skip_reset();
