#pragma once
// The SPU side of the channel interface: events, mailboxes, signal notification, the decrementer,
// MFC parameters and tag groups, and reads that block until data arrives.
#include <atomic>
#include <cstdint>

#include "spu/context.h"

constexpr uint64_t SPU_TIMEBASE_HZ = 79800000;  // the decrementer's rate
constexpr uint32_t SPU_CH_WAIT_SLICE_MS = 10;     // a blocked read tests again at least this often
constexpr uint64_t SPU_CH_WAIT_REPORT_MS = 2000;

// The host clock the decrementer counts from, in nanoseconds; tests put their own in its place.
extern uint64_t (*spu_clock_ns)();
uint64_t spu_host_clock_ns();

// Set when a raw SPU or a lifted workload starts: reads then block even with SPU_CH_BLOCK=0.
extern std::atomic<int32_t> spu_ch_block_forced;

// Wakes every blocked reader of `ctx` (null: nothing). Called by every other thread after it put
// data into the context's queues or events.
void spu_ctx_wake(SpuContext* ctx);
// Raises the lock-line-lost event when the reserved line no longer holds what was reserved.
void spu_resv_lost_check(SpuContext* ctx);
// Decrementer ticks in `ns` nanoseconds, without overflow.
uint64_t spu_dec_ticks(uint64_t ns);
