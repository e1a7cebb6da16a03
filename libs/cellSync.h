#pragma once
// cellSync: the ticket mutex, barrier, reader-writer mutex and two bounded queues that the game's
// PPU threads share through records in guest memory. The mutex and queue records keep the
// console's big-endian layout and change under the reservation-coherency lock; the barrier keeps
// host-order words; the reader-writer mutex and the lock-free queue keep their buffers, counters
// and lock in a host table that their record's tag names.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYNC_EINVAL = 0x80410102;
constexpr uint32_t SYNC_ENOMEM = 0x80410104; // a host table of objects is full
constexpr uint32_t SYNC_EBUSY = 0x8041010A;
constexpr uint32_t SYNC_ESTAT = 0x8041010F; // the record names no object: never initialised, or overwritten
constexpr uint32_t SYNC_EALIGN = 0x80410110;
constexpr uint32_t SYNC_ENULL = 0x80410111;
constexpr uint32_t SYNC_EFULL = 0x80410112;  // lock-free queue
constexpr uint32_t SYNC_EEMPTY = 0x80410113; // lock-free queue

constexpr uint32_t SYNC_RWM_OBJECTS = 256;
constexpr uint32_t SYNC_LFQUEUE_OBJECTS = 256;
// A queue's blocking calls retry their try form, yielding once per this many failures.
constexpr uint32_t SYNC_QUEUE_TRIES_PER_YIELD = 101;

// Record layouts (offsets into the guest record).
constexpr uint32_t SYNC_RWM_SIZE_AT = 8; // u32, host order
constexpr uint32_t SYNC_RWM_TAG_AT = 12;
constexpr uint32_t SYNC_QUEUE_SIZE_AT = 8; // big-endian from here on
constexpr uint32_t SYNC_QUEUE_DEPTH_AT = 12;
constexpr uint32_t SYNC_QUEUE_BUFFER_AT = 16;
constexpr uint32_t SYNC_QUEUE_RESERVED_AT = 24;
constexpr uint32_t SYNC_LFQ_DEPTH_AT = 12; // host order
constexpr uint32_t SYNC_LFQ_SIZE_AT = 16;
constexpr uint32_t SYNC_LFQ_TAG_AT = 20;
constexpr uint32_t SYNC_LFQ_BUFFER_AT = 24; // the buffer's guest address, u64
constexpr uint32_t SYNC_LFQ_DIRECTION_AT = 32;

// The handlers: r3 the record, then the arguments of the PS3 call.
uint64_t cellSyncMutexInitialize(HLE_ARGS);
uint64_t cellSyncMutexLock(HLE_ARGS);
uint64_t cellSyncMutexTryLock(HLE_ARGS);
uint64_t cellSyncMutexUnlock(HLE_ARGS);
uint64_t cellSyncBarrierInitialize(HLE_ARGS); // r4 total (16 bits)
uint64_t cellSyncBarrierNotify(HLE_ARGS);     // also cellSyncBarrierTryNotify
uint64_t cellSyncBarrierWait(HLE_ARGS);
uint64_t cellSyncBarrierTryWait(HLE_ARGS);
uint64_t cellSyncRwmInitialize(HLE_ARGS); // r4 buffer, r5 size
uint64_t cellSyncRwmRead(HLE_ARGS);       // r4 destination
uint64_t cellSyncRwmTryRead(HLE_ARGS);
uint64_t cellSyncRwmWrite(HLE_ARGS); // r4 source
uint64_t cellSyncRwmTryWrite(HLE_ARGS);
uint64_t cellSyncQueueInitialize(HLE_ARGS); // r4 buffer, r5 element size, r6 depth
uint64_t cellSyncQueuePush(HLE_ARGS);       // r4 source
uint64_t cellSyncQueueTryPush(HLE_ARGS);
uint64_t cellSyncQueuePop(HLE_ARGS); // r4 destination
uint64_t cellSyncQueueTryPop(HLE_ARGS);
uint64_t cellSyncQueuePeek(HLE_ARGS);
uint64_t cellSyncQueueSize(HLE_ARGS); // r4 out
uint64_t cellSyncQueueClear(HLE_ARGS);
uint64_t cellSyncLFQueueInitialize(HLE_ARGS); // r4 buffer, r5 size, r6 depth, r7 direction
uint64_t cellSyncLFQueuePush(HLE_ARGS);       // r4 source
uint64_t cellSyncLFQueueTryPush(HLE_ARGS);
uint64_t cellSyncLFQueuePop(HLE_ARGS); // r4 destination
uint64_t cellSyncLFQueueTryPop(HLE_ARGS);
uint64_t cellSyncLFQueueGetDirection(HLE_ARGS); // r4 out
uint64_t cellSyncLFQueueDepth(HLE_ARGS);
uint64_t cellSyncLFQueueSize(HLE_ARGS);
uint64_t cellSyncLFQueueClear(HLE_ARGS);
