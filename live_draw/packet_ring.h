#pragma once
// The render thread's packet ring: one producer (the translation thread) writes packets of
// recorded command-list calls, one consumer (the render thread) executes them. Positions only
// grow; a place in the buffer is a position mod the ring's size.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint64_t LD_RING_BYTES = 0x400000;
constexpr uint32_t LD_PACKET_HEADER = 8;
constexpr uint32_t LD_PACKET_ALIGN = 16;
constexpr uint32_t LD_WAKE_BATCH = 256;
constexpr uint32_t LD_PRODUCER_WAIT_MS = 2;
constexpr uint32_t LD_CONSUMER_WAIT_MS = 100;

enum LdOpcode : uint32_t {
    LD_OP_FILLER = 0,
    LD_OP_PRESENT = 1,
};

struct LdPacketHeader {
    uint32_t opcode, size; // size counts the header and is a multiple of 16
};

// Bytes a packet of `payload` bytes takes in the ring.
constexpr uint32_t ld_packet_size(uint32_t payload) {
    return (payload + LD_PACKET_HEADER + LD_PACKET_ALIGN - 1) & ~(LD_PACKET_ALIGN - 1);
}

struct LdPacketRing {
    uint8_t* buffer;
    uint64_t bytes; // LD_RING_BYTES, smaller in tests
    std::atomic<int64_t> write_pos, published_pos, read_pos;
    std::atomic<int32_t> consumer_sleeping, producer_waiting;
    uint32_t wake_batch;
    std::atomic<uint64_t> packets, full_waits, idle_waits;
    std::mutex lock; // only for the bounded sleeps of either side
    std::condition_variable wake_consumer, wake_producer;
};

// A ring over `bytes` (a multiple of 16) of `buffer`.
void ld_ring_init(LdPacketRing* ring, uint8_t* buffer, uint64_t bytes);
// Room for a packet of `opcode` with `payload` bytes; waits while the ring is full. A packet that
// can never fit ends the process through the fatal exit, naming opcode and size.
void* ld_ring_reserve(LdPacketRing* ring, uint32_t opcode, uint32_t payload);
// Makes every packet written so far visible to the consumer; `wake` wakes it at once, else it is
// woken every LD_WAKE_BATCH publishes while it sleeps.
void ld_ring_publish(LdPacketRing* ring, bool wake);
// Consumer: executes the published packets with `run` (filler packets skipped); false when there
// were none to run after a bounded sleep.
using LdPacketFn = void (*)(void* context, uint32_t opcode, const uint8_t* payload, uint32_t payload_bytes);
bool ld_ring_consume(LdPacketRing* ring, LdPacketFn run, void* context);
// Producer: returns once the consumer has executed everything up to `position`.
void ld_ring_wait_idle(LdPacketRing* ring, int64_t position);
