#pragma once
// Two per-frame decisions of the match rules, each with a 4,096-frame history in one of the
// policy buffers so that a re-simulated frame decides as its first simulation did: whether START
// reaches the game, and when training health is refilled, kept from 0 or given up.
#include <cstdint>

#include "src/core/pending.h"

constexpr uint32_t HOOK_RING_FRAMES = 4096;
constexpr uint16_t HOOK_BUTTON_START = 0x8, HOOK_BUTTON_SELECT = 0x1;

struct HookStartInput {
    uint8_t in_battle;
    uint32_t phase;
    uint8_t decided;
    uint32_t next_mode;
    uint32_t round_state;
};
enum HookStartAnswer { HOOK_START_TAKE_OUT = 0, HOOK_START_PASS = 1, HOOK_START_PRESS = 2 };
// `ring` is the 61,440-byte START buffer.
int hook_start_press_step(uint8_t* ring, uint32_t frame, const HookStartInput& in, const NetInput inputs[2],
                          bool auto_skip_after_round, bool auto_skip_intro);

struct HookHealthInput {
    uint8_t valid; // the round is being fought and the match is not decided
    int32_t health[2], full[2];
};
struct HookHealthDecision {
    uint8_t set[2];
    int32_t value[2];
    uint8_t valid;
    uint8_t gave_up[2], refilled[2], kept[2];
};
// `ring` is the 81,920-byte health buffer.
HookHealthDecision hook_health_refill_step(uint8_t* ring, uint32_t frame, const HookHealthInput& in,
                                           const NetInput inputs[2]);
// The START presses (bit 0 P1, bit 1 P2) and the scene kind the step stored for `frame`; 0 when
// its slot holds another frame.
uint8_t hook_start_presses(const uint8_t* ring, uint32_t frame);
uint8_t hook_start_kind(const uint8_t* ring, uint32_t frame);
