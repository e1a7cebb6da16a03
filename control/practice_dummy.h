#pragma once
// What drives the dummy when no recording does: the counter-attack trigger and the scripted
// behaviours, and the game's own training-dummy action value that goes with them.
#include <cstdint>

#include "control/practice_types.h"

struct PracticeCounterTrigger {
    bool armed = false;
    bool hit_seen = false;
    bool last_hit = false;
    int32_t count = 0;
};
// True when the counter-attack fires this frame; `last_health` is the dummy's health a frame ago.
bool practice_counter_check(PracticeCounterTrigger& t, uint8_t mode, int32_t every,
                            const PracticeFighterView& p1, const PracticeFighterView& dummy,
                            int32_t last_health);

struct PracticeBehaviourState {
    uint8_t mode = PB_GAME;
    uint32_t frame = 0;
    bool hit = false;
    uint32_t free_frames = 0;
};
// The dummy's word for a behaviour (written for a dummy on the left, mirrored on the right).
uint16_t practice_dummy_behaviour(PracticeBehaviourState& s, uint8_t behaviour,
                                  const PracticeFighterView& dummy, int32_t last_health);
// The behaviour part of the dummy action: 10 follow the pad, 4 block, 0 stand, -1 the player's own.
int32_t practice_behaviour_action(const PracticeBehaviourState& s, uint8_t behaviour);

constexpr int32_t PR_ACTION_STAND = 0, PR_ACTION_BLOCK = 4, PR_ACTION_RESET = 8, PR_ACTION_PAD = 10;
