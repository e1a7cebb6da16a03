#pragma once
// SPURS queues from PPU code to SPU tasks: the simple queue, whose push only logs unless
// SPURS_QUEUE_PUSH is set, and the lock-free queue, whose index words the SPU side's pops share.
#include <cstdint>

constexpr uint32_t SPURS_QUEUE_SIZE = 128;
constexpr uint32_t SPURS_LFQ_DEPTH_MAX = 32767;
constexpr uint32_t QUEUE_ENULL = 0x80410911;
constexpr uint32_t QUEUE_EINVAL = 0x80410902;
constexpr uint32_t LFQ_EBUSY = 0x80410101;
constexpr uint32_t LFQ_EINVAL = 0x80410102;
constexpr uint32_t LFQ_EPERM = 0x80410109;
constexpr uint32_t LFQ_EALIGN = 0x80410110;
constexpr uint32_t LFQ_ENULL = 0x80410111;

// Simple queue fields (big-endian).
enum SpursQueueField : uint32_t {
    Q_SYNC = 0x00,
    Q_PUSH_COUNT = 0x04,
    Q_RING_SIZE = 0x0C,
    Q_SIZE = 0x10,
    Q_DEPTH = 0x14,
    Q_BUFFER = 0x18,
    Q_WAITER_COUNT = 0x20,
    Q_WAITERS = 0x21,
    Q_TASKSET = 0x70,
};
// Lock-free queue fields (big-endian).
enum SpursLfQueueField : uint32_t {
    LFQ_POP_INDEX = 0x00,
    LFQ_POP_WORD3 = 0x04,
    LFQ_POP_PENDING = 0x06,
    LFQ_PUSH_DONE = 0x08,
    LFQ_PUSH_DONE_BITS = 0x0A,
    LFQ_PUSH_WORD3 = 0x0C,
    LFQ_PUSH_INDEX = 0x0E,
    LFQ_SIZE = 0x10,
    LFQ_DEPTH = 0x14,
    LFQ_BUFFER = 0x18,
    LFQ_DIRECTION = 0x24,
    LFQ_POP_WORD2 = 0x30,
    LFQ_WAITER_IDS = 0x32,
    LFQ_PUSH_WORD2 = 0x50,
    LFQ_OWNER = 0x70,
};
constexpr uint32_t LFQ_WAITER_RING = 15;
constexpr uint32_t LFQ_WORD_RING = 30;

uint32_t _cellSpursQueueInitialize(uint32_t unused, uint32_t taskset, uint32_t queue, uint32_t buffer,
                                   uint32_t size, uint32_t depth, uint32_t direction);
uint32_t cellSpursQueuePushBody(uint32_t queue, uint32_t entry, uint32_t blocking);
uint32_t cellSpursQueueClear(uint32_t queue);
uint32_t cellSpursQueueAttachLv2EventQueue(uint32_t queue);
uint32_t _cellSpursLFQueueInitialize(uint32_t owner, uint32_t queue, uint32_t buffer, uint32_t size,
                                     uint32_t depth, uint32_t direction);
uint32_t _cellSpursLFQueuePushBody(uint32_t queue, uint32_t entry, uint32_t flags);
uint32_t cellSpursLFQueueAttachLv2EventQueue(uint32_t queue);

// The three steps of a lock-free push, for callers that take them apart: reserve a position (0 or
// LFQ_EBUSY), copy the entry into its slot, complete it (waking the pops it makes possible). The
// queue must have passed the push's checks.
uint32_t spurs_lfq_reserve(uint32_t queue, uint32_t* position);
void spurs_lfq_copy(uint32_t queue, uint32_t entry, uint32_t position);
uint32_t spurs_lfq_complete(uint32_t queue, uint32_t position);
