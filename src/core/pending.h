#pragma once
// Entry points of runtime layers that are not built yet. Callers use them where those layers will
// sit; each later layer moves its definition out of pending.cpp into its own unit.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "src/core/net_slots.h"
#include "src/core/replay_slots.h"

struct PpuContext;


// Built by the rollback engine (rollback/prefix_guard.h, rollback/cross_hash.h), declared here
// for the hooks below it. The prefix block for the state hash: fills `block` (zero when the
// reference is unavailable), returns its unresolved items.
constexpr uint32_t RB_PREFIX_GUARD_BYTES = 344;
uint32_t rb_prefix_guard(uint8_t (&block)[RB_PREFIX_GUARD_BYTES]);
// Rewrites pointer words of a range copied at reference address `us` to the reference layout;
// returns the items it could not resolve.
uint32_t cross_hash(uint32_t us, uint8_t* bytes, uint32_t length, bool running_eu_online);

constexpr int32_t FIGHT_MODE_UNKNOWN = -1;


void net_replay_seek_reset(uint32_t frame, uint32_t barriers);
