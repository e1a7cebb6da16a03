#pragma once
// The two detectors that end a hung persistent game (a driver state that never moves on, a select
// screen whose loading never finishes), first with a diagnostic dump, then with state
// "error"/"stuck" and exit code 6.
#include <cstdint>
#include <string>

constexpr uint32_t STUCK_FRAMES_PER_SECOND = 20; // a slower game is not ended by wall time alone
constexpr uint32_t STUCK_CALLERS_MAX = 12;
constexpr uint32_t STUCK_STACK_FROM = 0x10000, STUCK_STACK_TO = 0xEFFFFFEF;

struct StuckState {
    uint64_t warned_reference = ~uint64_t{0}; // reference time of the last general warning
    uint32_t kind = 0;                        // select detector: 1 reader waits, 2 all parked
    uint64_t signature = 0;
    uint64_t since_ms = 0;
    uint32_t since_frame = 0;
    bool warned = false;
};
extern StuckState fight_stuck;

void fight_stuck_check(uint32_t frame);
// True when it ended the game.
bool fight_select_stuck_check(uint32_t frame);
void fight_stuck_dump(uint32_t frame);
// The saved link registers up a guest stack from `sp`: " %X" each, at most 12; a chain that does
// not climb ends the walk.
std::string fight_stack_callers(uint32_t sp);
