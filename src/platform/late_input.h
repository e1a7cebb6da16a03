#pragma once
// Late input: the game's key-read thread is parked in its semaphore wait and its pad step runs on
// the main thread at the top of each frame, so both players' inputs are read at one point of
// every frame. Also the loader drains and the on-lost policy, which make the frame boundary wait
// for what the two games must agree on.
#include <cstdint>

#include "src/core/calls/ppu_context.h"

// How long the policies wait; tests lower them. `second_ms` is the drains' second: their
// reports, quiet time and load time-out count in it.
struct HookWaits {
    uint32_t takeover_limit_ms = 4999;
    uint32_t takeover_round_ms = 2;
    uint32_t drain_round_ms = 1;
    uint32_t second_ms = 1000;
    uint32_t side_limit_ms = 2000;
    uint32_t close_again_ms = 5000; // a second window close only waits
};
void hook_set_waits(const HookWaits& waits);
const HookWaits& hook_waits();

constexpr uint32_t HOOK_SEM_IDS = 256;            // lv2 semaphore ids 1..256
constexpr uint32_t HOOK_LOCK_RECURSION_MAX = 256; // releases of the frame lock at most
constexpr uint32_t HOOK_LOCK_COUNT_OFFSET = 12;
constexpr uint32_t HOOK_LOCK_OWNER_NO_ID = 0x7FFFFFFE; // the owner word of guest thread 0
constexpr uint32_t HOOK_KEY_BLOCK_CLEAR = 0x1810;
constexpr uint32_t HOOK_RING_ENTRIES = 16, HOOK_RING_P2 = 0x20;
constexpr uint16_t HOOK_PAD_SELECT = 0x1;

// Semaphore id `id` is in use, holds no count and has a waiter; busy when in use otherwise.
bool hook_sem_parked(uint32_t id);
bool hook_sem_busy(uint32_t id);

void hook_late_input_frame(PpuContext* ctx);
bool hook_keyread_takeover(PpuContext* ctx);
void hook_keyread_step();
// Whether late input gave up for the process (the key-read thread did not park).
bool hook_late_input_gave_up();

// Milliseconds frame `frame` waited for the loader threads, or -1.0 when nothing was waited for.
double hook_loader_drain(uint32_t frame);
// Waits for the geometry manager when the side drain is on.
void hook_side_drain(uint32_t frame);
// Applies the on-lost policy once the session has a failure or loss reason.
void hook_check_session_lost();
