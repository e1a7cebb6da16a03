#pragma once
// cellSpursJq and cellSheap, answered on the PPU side: a pushed job is complete at once (its id
// kept in a ring of the last ones, so waits on it succeed), and heaps hand out guest memory the
// game gave them, bump-allocated, never reused.
#include <cstdint>

#include "src/core/hle/hle_registry.h"

constexpr uint32_t JQ_EINVAL = 0x80410A03;
constexpr uint32_t JQ_ENOMEM = 0x80410A04;   // every queue in use
constexpr uint32_t JQ_ETRYWAIT = 0x80410A05; // TryWait: no such job
constexpr uint32_t JQ_EWAIT = 0x80410A06;    // Wait: no such job
constexpr uint32_t JQ_EFULL = 0x80410A07;    // pending not below its maximum
constexpr uint32_t JQ_QUEUES = 16;
constexpr uint32_t JQ_DONE_RING = 256;
constexpr uint32_t JQ_ATTRIBUTE_BYTES = 36;
constexpr uint32_t JQ_DEFAULT_MAX_PENDING = 64;

constexpr uint32_t SHEAP_EINVAL = 0x80410401;
constexpr uint32_t SHEAP_ENOMEM = 0x80410402; // every heap in use
constexpr uint32_t SHEAP_EALIGN = 0x80410403;
constexpr uint32_t SHEAP_HEAPS = 8;
constexpr uint32_t SHEAP_ALLOCATIONS = 256;
constexpr uint32_t SHEAP_DEFAULT_ALIGN = 16;

uint64_t cellSpursJobQueueAttributeInitialize(HLE_ARGS); // r3 attribute
uint64_t cellSpursJobQueueAttributeSetMaxGrab(HLE_ARGS); // r3 attribute, r4 value
uint64_t cellSpursCreateJobQueue(HLE_ARGS);              // r4 job-queue object, r5 attribute
uint64_t cellSpursDestroyJobQueue(HLE_ARGS);             // r3 job-queue object
uint64_t cellSpursJobQueuePush(HLE_ARGS);                // r3 object, r7 job-id destination
uint64_t cellSpursJobQueuePort2PushSync(HLE_ARGS);       // the same
uint64_t cellSpursJobQueuePushJob(HLE_ARGS);             // r3 object, r6 job-id destination
uint64_t cellSpursJobQueuePort2Create(HLE_ARGS);         // r3 from, r4 to
uint64_t cellSpursJobQueueWait(HLE_ARGS);                // r3 object, r4 job id
uint64_t cellSpursJobQueueTryWait(HLE_ARGS);
uint64_t cellSpursJobQueueGetCount(HLE_ARGS); // r3 object, r4 out

uint64_t cellSheapInitialize(HLE_ARGS); // r3 creation record, r4 id destination
uint64_t cellSheapFinalize(HLE_ARGS);   // r3 id
uint64_t cellSheapAllocate(HLE_ARGS);   // r3 id, r4 size: the block's address, or 0
uint64_t cellSheapFree(HLE_ARGS);       // r3 id, r4 address
uint64_t cellSheapQueryFree(HLE_ARGS);  // r3 id, r4 out; also cellSheapQueryMax
