#pragma once
// cellSync2: a recursive mutex, a condition variable, a counting semaphore and a bounded queue
// whose waits are host waits. The guest record holds its `initialised` word, a few values and a
// tag; the host objects live in fixed tables that the tag names, never in guest memory.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t SYNC2_EINVAL = 0x80410142;
constexpr uint32_t SYNC2_ENOMEM = 0x80410144; // a host table of objects is full
constexpr uint32_t SYNC2_EPERM = 0x80410149;  // unlock or wait by a thread that does not hold the mutex
constexpr uint32_t SYNC2_EBUSY = 0x8041014A;
constexpr uint32_t SYNC2_ESTAT = 0x8041014F; // a host object could not be made, or a wait failed
constexpr uint32_t SYNC2_ENULL = 0x80410151;
constexpr uint32_t SYNC2_ETIMEDOUT = 0x80410152;
constexpr uint32_t SYNC2_ENOTINIT = 0x80410153;
constexpr uint32_t SYNC2_EFULL = 0x80410154;
constexpr uint32_t SYNC2_EEMPTY = 0x80410155;

constexpr uint32_t SYNC2_OBJECTS = 256; // of each kind
constexpr uint64_t SYNC2_WAIT_FOREVER = ~uint64_t{0};
constexpr uint32_t SYNC2_SEMAPHORE_MAX = 0x7FFFFFFF;

// Record layouts: sizes the Init functions clear, and their fields (host byte order).
constexpr uint32_t SYNC2_MUTEX_BYTES = 56, SYNC2_MUTEX_RECURSIVE_AT = 4, SYNC2_MUTEX_TAG_AT = 8;
constexpr uint32_t SYNC2_COND_BYTES = 24, SYNC2_COND_TAG_AT = 4, SYNC2_COND_MUTEX_AT = 8;
constexpr uint32_t SYNC2_SEM_BYTES = 24, SYNC2_SEM_INITIAL_AT = 4, SYNC2_SEM_MAX_AT = 8,
                   SYNC2_SEM_TAG_AT = 12;
constexpr uint32_t SYNC2_QUEUE_BYTES = 88, SYNC2_QUEUE_DEPTH_AT = 16, SYNC2_QUEUE_SIZE_AT = 20,
                   SYNC2_QUEUE_BUFFER_AT = 24, SYNC2_QUEUE_TAG_AT = 32;

// Time-outs in microseconds become whole milliseconds; 1 to 999 become 1 ms, not 0 (no limit).
uint64_t sync2_timeout_ms(uint64_t us);

uint64_t cellSync2MutexAttributeInitialize(HLE_ARGS);
uint64_t cellSync2MutexInit(HLE_ARGS); // r4 attribute (may be 0)
uint64_t cellSync2MutexLock(HLE_ARGS); // r4 time-out
uint64_t cellSync2MutexTryLock(HLE_ARGS);
uint64_t cellSync2MutexUnlock(HLE_ARGS);
uint64_t cellSync2CondAttributeInitialize(HLE_ARGS);
uint64_t cellSync2CondInit(HLE_ARGS); // r4 mutex
uint64_t cellSync2CondWait(HLE_ARGS); // r4 time-out
uint64_t cellSync2CondSignal(HLE_ARGS);
uint64_t cellSync2CondSignalAll(HLE_ARGS);
uint64_t cellSync2SemaphoreAttributeInitialize(HLE_ARGS);
uint64_t cellSync2SemaphoreInit(HLE_ARGS);       // r4 initial count, r5 attribute (may be 0)
uint64_t cellSync2SemaphoreAcquire(HLE_ARGS);    // r4 count, r5 time-out
uint64_t cellSync2SemaphoreTryAcquire(HLE_ARGS); // r4 count
uint64_t cellSync2SemaphoreRelease(HLE_ARGS);    // r4 count
uint64_t cellSync2SemaphoreGetValue(HLE_ARGS);   // r4 out
uint64_t cellSync2QueueAttributeInitialize(HLE_ARGS);
uint64_t cellSync2QueueInit(HLE_ARGS);    // r4 buffer, r5 size, r6 depth
uint64_t cellSync2QueuePush(HLE_ARGS);    // r4 source, r5 time-out
uint64_t cellSync2QueueTryPush(HLE_ARGS); // r4 source
uint64_t cellSync2QueuePop(HLE_ARGS);     // r4 destination, r5 time-out
uint64_t cellSync2QueueTryPop(HLE_ARGS);  // r4 destination
uint64_t cellSync2QueueSize(HLE_ARGS);    // r4 out
